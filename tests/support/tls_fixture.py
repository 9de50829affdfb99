#!/usr/bin/env python3
"""TLS test servers on 127.0.0.1 for the Windows build's HTTP tests.

The Windows test programs run under Wine and have no TLS server of their
own, so the build machine runs these for them, as a CTest fixture:

    tls_fixture.py start DIR   makes the certificates, starts the servers in
                               the background and returns once they listen
    tls_fixture.py stop DIR    ends them

DIR then holds:
    ca.der        the test authority, which the tests trust in Wine's store
    ports.txt     "trusted=PORT", "other_name=PORT", "unknown_ca=PORT",
                  "counted=PORT"
    requests.log  the request target of every request, one a line
    counted.log   a line for every connection that "counted" accepted

The servers: "trusted" presents a certificate for DNS:localhost from the
test authority, "other_name" one for DNS:elsewhere.invalid from the same
authority, "unknown_ca" one for DNS:localhost from an authority that nobody
trusts, and "counted" the same as "unknown_ca", for one test alone, which
counts its handshakes. Each answers GET /doc with "secure body", GET /echo
with the request head it received, GET /session with "resumed" or "new"
for the TLS session of the connection, GET /to-plain?port=N with a 302 to
http://127.0.0.1:N/doc, and everything else with 404. They end by
themselves after an hour.
"""

import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIFETIME_SECONDS = 3600


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(folder, name, common_name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
            "-days", "30", "-subj", "/CN=" + common_name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash", cwd=folder)


def make_server_certificate(folder, name, authority, alt_names, serial):
    with open(os.path.join(folder, name + ".ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid:always\n"
                  "subjectAltName=" + alt_names + "\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=Updater Test Server", cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
            "-set_serial", str(serial), "-days", "30", "-extfile", name + ".ext", "-out", name + ".pem",
            cwd=folder)


def make_certificates(folder):
    # Names of their own: an authority of an earlier run that stayed in the
    # store (a run cut short removes nothing) must not be taken for the
    # issuer of this run's certificates.
    run = os.urandom(8).hex()
    make_authority(folder, "ca", "Updater Test Authority " + run)
    make_authority(folder, "unknown_ca", "Updater Untrusted Authority " + run)
    make_server_certificate(folder, "trusted", "ca", "DNS:localhost", 2)
    make_server_certificate(folder, "other_name", "ca", "DNS:elsewhere.invalid", 3)
    make_server_certificate(folder, "unknown_ca_server", "unknown_ca", "DNS:localhost", 2)
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=folder)


def handler_for(log_path, log_lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(self.path + "\n")
            target = urllib.parse.urlsplit(self.path)
            status, headers, body = 404, [], b"Not Found"
            if target.path == "/doc":
                status, body = 200, b"secure body"
            elif target.path == "/echo":
                head = self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
                status, body = 200, head.encode("latin-1")
            elif target.path == "/session":
                status, body = 200, b"resumed" if self.connection.session_reused else b"new"
            elif target.path == "/to-plain":
                port = urllib.parse.parse_qs(target.query).get("port", ["0"])[0]
                status, body = 302, b""
                headers.append(("Location", f"http://127.0.0.1:{port}/doc"))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

    return Handler


class CountingServer(ThreadingHTTPServer):
    """Writes a line to `count_path` for every connection that it accepts:
    each is one TLS handshake, whether it succeeds or not."""

    count_path = None

    def get_request(self):
        connection = super().get_request()
        if self.count_path:
            with open(self.count_path, "a") as log:
                log.write("connection\n")
        return connection


def serve(folder, ready):
    log_path = os.path.join(folder, "requests.log")
    open(log_path, "w").close()
    count_path = os.path.join(folder, "counted.log")
    open(count_path, "w").close()
    log_lock = threading.Lock()
    servers = {}
    for name, certificate in (("trusted", "trusted"), ("other_name", "other_name"),
                              ("unknown_ca", "unknown_ca_server"), ("counted", "unknown_ca_server")):
        server = CountingServer(("127.0.0.1", 0), handler_for(log_path, log_lock))
        if name == "counted":
            server.count_path = count_path
        server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, certificate + ".pem"),
                                os.path.join(folder, certificate + ".key"))
        # The handshake happens on the connection's own thread, so that a
        # client that never finishes it holds up no one else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        servers[name] = server
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = "".join(f"{name}={server.server_address[1]}\n" for name, server in servers.items())
    with open(os.path.join(folder, "ports.txt.new"), "w") as out:
        out.write(ports)
    os.replace(os.path.join(folder, "ports.txt.new"), os.path.join(folder, "ports.txt"))
    with open(os.path.join(folder, "pid"), "w") as out:
        out.write(str(os.getpid()))
    ready()
    time.sleep(LIFETIME_SECONDS)


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as source:
            pid = int(source.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            os.kill(pid, 0)
            # Ended, and only waiting for whoever adopted it to reap it.
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)
    except (ProcessLookupError, FileNotFoundError):
        pass
    os.remove(os.path.join(folder, "pid"))


def start(folder):
    os.makedirs(folder, exist_ok=True)
    stop(folder)
    for name in ("ports.txt", "requests.log", "counted.log"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    make_certificates(folder)
    read_end, write_end = os.pipe()
    if os.fork() != 0:
        os.close(write_end)
        message = os.read(read_end, 16)
        return 0 if message == b"ready" else 1
    # The server: a session of its own, and none of CTest's pipes, which
    # CTest waits for.
    os.close(read_end)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)

    def ready():
        os.write(write_end, b"ready")
        os.close(write_end)

    try:
        serve(folder, ready)
    finally:
        os._exit(0)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print("usage: tls_fixture.py start|stop DIR", file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "start":
        return start(folder)
    stop(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
