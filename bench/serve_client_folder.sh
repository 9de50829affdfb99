# Sourced by the run benches: publishes the game tree in $work/game with
# $publish into a client folder under $work/www, serves it on a free port of
# 127.0.0.1 and writes $work/config.json for a development run against it.
# Sets `port` and `server_pid` (the caller's clean-up stops the server).
publish_and_serve() {
  local key=5a656c74682e4d61696e0000000000000000000000000000000000000000bec4
  local public_key
  public_key="$("$publish" keygen --out "$work/key.pem" | tail -n 1)"
  mkdir -p "$work/www"
  "$publish" build --key "$work/key.pem" --from "$work/game" --to "$work/www/$key" >/dev/null

  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then break; fi
    sleep 0.1
  done

  cat >"$work/config.json" <<JSON
{"connection": {"server_address": "127.0.0.1", "server_port": $port, "use_https": false},
 "access_keys": {"Zelth.Main": "$key"}, "default_client": "Zelth.Main",
 "signing_keys": {"public": "$public_key"}, "require_signature": true}
JSON
}
