#!/usr/bin/python3
"""Loopback HTTP and HTTPS server for the identity client's tests.

Usage: identity_test_server.py WORKDIR

Makes a throwaway CA and certificates in WORKDIR with openssl, then serves on
127.0.0.1 with ephemeral ports:
  http        plain HTTP
  https       TLS, certificate for 127.0.0.1 and localhost from WORKDIR/ca.pem
  untrusted   TLS, certificate from a second CA that nobody trusts
  wrong_name  TLS, certificate from ca.pem for other.example only
and prints one JSON line with the ports and the CA file, then serves until it
is killed.

Paths:
  /echo            200, body: the request headers, one "name: value" a line
  /status/N        status N, body "status N"
  /redirect/N      302 to redirect/N-1 (relative); /redirect/0 is 200 "done"
  /redirect-to/P   302 to the path P (e.g. /redirect-to/status/403)
  /redirect-ftp    302 to an ftp:// URL
  /slow            waits 5 s, then 200 "slow"
  /stats           200, body: the number of requests seen before, /stats aside
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()
request_count = 0


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(workdir, name):
    key = os.path.join(workdir, name + ".key")
    pem = os.path.join(workdir, name + ".pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=vantrel test " + name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_cert(workdir, name, ca_key, ca_pem, san):
    key = os.path.join(workdir, name + ".key")
    csr = os.path.join(workdir, name + ".csr")
    pem = os.path.join(workdir, name + ".pem")
    ext = os.path.join(workdir, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % san)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return key, pem


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        global request_count
        path = self.path
        if path == "/stats":
            with lock:
                return self.reply(200, str(request_count))
        with lock:
            request_count += 1
        if path == "/echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.reply(200, lines)
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self.reply(code, "status %d" % code)
        if path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n == 0:
                return self.reply(200, "done")
            return self.reply(302, "moved", [("Location", str(n - 1))])
        if path.startswith("/redirect-to/"):
            return self.reply(302, "moved", [("Location", path[len("/redirect-to"):])])
        if path == "/redirect-ftp":
            return self.reply(302, "moved", [("Location", "ftp://127.0.0.1/x")])
        if path == "/slow":
            time.sleep(5)
            return self.reply(200, "slow")
        return self.reply(404, "not found")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes are expected in the TLS tests


def serve(context=None):
    server = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls_context(key, pem):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    return context


def main():
    workdir = sys.argv[1]
    ca_key, ca_pem = make_ca(workdir, "ca")
    other_ca_key, other_ca_pem = make_ca(workdir, "other-ca")
    good = make_cert(workdir, "good", ca_key, ca_pem, "IP:127.0.0.1,DNS:localhost")
    untrusted = make_cert(workdir, "untrusted", other_ca_key, other_ca_pem,
                          "IP:127.0.0.1,DNS:localhost")
    wrong_name = make_cert(workdir, "wrong", ca_key, ca_pem, "DNS:other.example")
    ports = {
        "http": serve(),
        "https": serve(tls_context(*good)),
        "untrusted": serve(tls_context(*untrusted)),
        "wrong_name": serve(tls_context(*wrong_name)),
        "ca_file": ca_pem,
    }
    print(json.dumps(ports), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
