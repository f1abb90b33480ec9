#!/usr/bin/python3
"""Scripted stand-in for the identity services, for the authentication tests.

Usage: identity_stub.py WORKDIR

Makes a throwaway CA and a certificate for 127.0.0.1 in WORKDIR with openssl,
serves plain HTTP and HTTPS on ephemeral loopback ports, and prints one JSON
line: {"http": PORT, "https": PORT, "ca_file": PATH}.

Every GET, on any path, is recorded and answered by the current script. The
test drives the stub through standard input, one JSON command a line, and
reads one JSON line back for each:
  {"cmd": "script", "status": 200, "body": "...", "hold": false, "drop": false}
      answer later requests with status and body; with "hold" each request
      waits until "release"; with "drop" the connection is closed instead of
      answered. Forgets the recorded requests.  -> {"ok": true}
  {"cmd": "requests"}  -> [{"path": P, "headers": [[name, value], ...]}, ...]
  {"cmd": "waiting"}   -> the number of requests held now
  {"cmd": "release"}   -> {"ok": true}; held requests go on
The stub exits when its standard input closes.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

lock = threading.Condition()
script = {"status": 200, "body": "", "hold": False, "drop": False}
released = False
waiting = 0
recorded = []


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(workdir):
    ca_key = os.path.join(workdir, "ca.key")
    ca_pem = os.path.join(workdir, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=stub test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key = os.path.join(workdir, "server.key")
    csr = os.path.join(workdir, "server.csr")
    pem = os.path.join(workdir, "server.pem")
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, key, pem


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global waiting
        with lock:
            recorded.append({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            current = dict(script)
            if current["hold"]:
                waiting += 1
                lock.notify_all()
                lock.wait_for(lambda: released)
                waiting -= 1
        if current["drop"]:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        data = current["body"].encode()
        self.send_response(current["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def serve(context=None):
    server = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    global script, released
    ca_pem, key, pem = make_certificates(sys.argv[1])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    print(json.dumps({"http": serve(), "https": serve(context), "ca_file": ca_pem}), flush=True)

    for line in sys.stdin:
        command = json.loads(line)
        cmd = command["cmd"]
        with lock:
            if cmd == "script":
                released = True  # nothing stays held from an earlier script
                lock.notify_all()
                lock.wait_for(lambda: waiting == 0)
                script = {"status": command.get("status", 200), "body": command.get("body", ""),
                          "hold": command.get("hold", False), "drop": command.get("drop", False)}
                released = False
                recorded.clear()
                answer = {"ok": True}
            elif cmd == "requests":
                answer = list(recorded)
            elif cmd == "waiting":
                answer = waiting
            elif cmd == "release":
                released = True
                lock.notify_all()
                answer = {"ok": True}
            else:
                answer = {"error": "unknown command"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
