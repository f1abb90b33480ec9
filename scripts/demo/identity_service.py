#!/usr/bin/env python3
"""A stand-in for both identity services that vantrel asks, over HTTPS on
127.0.0.1 with a throwaway CA.

Usage: identity_service.py WORKDIR [--port N] [--verbose]

Makes a CA and a certificate for 127.0.0.1 and localhost in WORKDIR with the
openssl command, prints one JSON line {"port": N, "ca_file": PATH} on standard
output, then serves until it is killed. Port 0 (the default) picks a free one.

  GET /v3/auth/tokens           Keystone-like token validation: reads
                                X-Subject-Token; a known token gives 200 and
                                {"token": {"project": ..., "roles": [...]}},
                                anything else 404.
  GET /api/v2/accounts/whoami/  backend-account-like session lookup: reads the
                                "Authorization" header, else the "session"
                                cookie; a known one gives 200 and the session
                                record, anything else 401.

The known credentials are the constants below; tests and the demo import them.
"""
import argparse
import hashlib
import http.cookies
import http.server
import json
import os
import ssl
import subprocess
import sys


def _token(name):
    # Keystone tokens are long; vantrel treats a credential of more than
    # 100 bytes as one. Deterministic, so the demo can print them.
    digest = hashlib.sha256(("vantrel demo token " + name).encode()).hexdigest()
    return f"demo-{name}-{digest}{digest}"


# Keystone tokens. The admin's own project is gamma; its project name "admin"
# in domain "default" with the role "admin" makes it an administrator.
TOKENS = {name: _token(name) for name in ("alpha", "beta", "admin")}
KEYSTONE_REPLIES = {
    TOKENS["alpha"]: {"token": {
        "project": {"id": "alpha", "name": "alpha", "domain": {"id": "default"}},
        "roles": [{"name": "member"}]}},
    TOKENS["beta"]: {"token": {
        "project": {"id": "beta", "name": "beta", "domain": {"id": "default"}},
        "roles": [{"name": "member"}, {"name": "reader"}]}},
    TOKENS["admin"]: {"token": {
        "project": {"id": "gamma", "name": "admin", "domain": {"id": "default"}},
        "roles": [{"name": "reader"}, {"name": "admin"}]}},
}

# Backend sessions, named by the "session" cookie.
SESSIONS = {
    "alpha-session": {"is_superuser": False, "roles": [{"id": "member"}],
                      "domain_id": "default", "project_id": "alpha"},
    "beta-session": {"is_superuser": False, "roles": [{"id": "member"}],
                     "domain_id": "default", "project_id": "beta"},
    "admin-session": {"is_superuser": True, "project_id": "gamma"},
}
# Backend API keys, named by the whole "Authorization" value.
AUTHORIZATIONS = {
    "Bearer alpha-api-key": {"roles": [{"id": "member"}], "project_id": "alpha"},
    "Bearer beta-api-key": {"roles": [{"id": "member"}], "project_id": "beta"},
}

KEYSTONE_PATH = "/v3/auth/tokens"
BACKEND_PATH = "/api/v2/accounts/whoami/"


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(workdir):
    """Makes ca.pem and server.{pem,key} in `workdir`; returns their paths."""
    ca_key = os.path.join(workdir, "ca.key")
    ca_pem = os.path.join(workdir, "ca.pem")
    key = os.path.join(workdir, "server.key")
    csr = os.path.join(workdir, "server.csr")
    pem = os.path.join(workdir, "server.pem")
    ext = os.path.join(workdir, "server.ext")
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "7",
         "-subj", "/CN=vantrel demo CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "7", "-extfile", ext)
    return ca_pem, pem, key


def session_cookie(header_values):
    for value in header_values:
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(value)
        except http.cookies.CookieError:
            continue
        if "session" in jar:
            return jar["session"].value
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("identity: " + (fmt % args) + "\n")

    def reply(self, status, record=None):
        body = json.dumps(record).encode() if record is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == KEYSTONE_PATH:
            record = KEYSTONE_REPLIES.get(self.headers.get("X-Subject-Token", ""))
            return self.reply(200, record) if record else self.reply(404)
        if path == BACKEND_PATH:
            auth = self.headers.get("Authorization")
            if auth:
                record = AUTHORIZATIONS.get(auth)
            else:
                record = SESSIONS.get(session_cookie(self.headers.get_all("Cookie") or []))
            return self.reply(200, record) if record else self.reply(401)
        self.reply(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("workdir")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()

    ca_pem, pem, key = make_certificates(a.workdir)
    Handler.verbose = a.verbose
    server = Server(("127.0.0.1", a.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "ca_file": ca_pem}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
