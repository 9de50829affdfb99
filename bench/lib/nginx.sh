# nginx for the benches: an ordinary process with a configuration, a port
# and folders of its own, that serves folders as they lie. Sourced, not run:
#
#   source "$root/bench/lib/nginx.sh"
#   port="$(nginx_free_port)"
#   nginx_start "$work/nginx" "127.0.0.1:$port=$work/www" ...
#   ...
#   nginx_stop "$work/nginx"
#
# Each argument after the folder is one server, ADDRESS:PORT=ROOT. With
# NGINX_ACCESS_LOG=FILE each request is logged there as one line:
# the request line in double quotes, the status, the bytes sent to the
# client (headers and body) and the bytes of the request. With
# NGINX_NETNS=NAME nginx runs in that network namespace. nginx_start
# returns once every server accepts connections; nginx_stop ends that
# nginx and waits for it.

# A port that nothing on 127.0.0.1 listens on now.
nginx_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx_start FOLDER ADDRESS:PORT=ROOT...
nginx_start() {
  local prefix="$1"
  shift
  mkdir -p "$prefix/tmp"
  local servers="" server listen
  for server in "$@"; do
    servers+="  server { listen ${server%%=*}; root ${server#*=}; }"$'\n'
  done
  local access="  access_log off;"
  if [[ -n "${NGINX_ACCESS_LOG:-}" ]]; then
    access="  log_format bench '\"\$request\" \$status \$bytes_sent \$request_length';
  access_log ${NGINX_ACCESS_LOG} bench;"
  fi
  local user=""
  if [[ $(id -u) -eq 0 ]]; then user="user root;"; fi
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
$user
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 64; }
http {
$access
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  gzip off;
$servers}
EOF
  local run=()
  if [[ -n "${NGINX_NETNS:-}" ]]; then run=(ip netns exec "$NGINX_NETNS"); fi
  "${run[@]}" nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" </dev/null &
  echo $! >"$prefix/master.pid"
  local tries
  for server in "$@"; do
    listen="${server%%=*}"
    for ((tries = 0; ; tries++)); do
      if "${run[@]}" bash -c "exec 3<>/dev/tcp/${listen%:*}/${listen##*:}" 2>/dev/null; then break; fi
      if ! kill -0 "$(cat "$prefix/master.pid")" 2>/dev/null || ((tries >= 200)); then
        echo "nginx did not start: $(cat "$prefix/error.log" 2>/dev/null)" >&2
        return 1
      fi
      sleep 0.05
    done
  done
}

# nginx_stop FOLDER: ends the nginx that nginx_start started there, if any.
nginx_stop() {
  local prefix="$1" pid
  [[ -f "$prefix/master.pid" ]] || return 0
  pid="$(cat "$prefix/master.pid")"
  rm -f "$prefix/master.pid"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
