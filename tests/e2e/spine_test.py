#!/usr/bin/env python3
"""End-to-end checks of the vantrel binary: start-up failures and the HTTP
front (routes, route handle, router answers) over real loopback sockets.

Usage: spine_test.py PATH_TO_VANTREL
"""
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
failures = []
passed = 0


def check(name, cond, detail=""):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", flush=True)


def run(*args, env=None, argv0=None):
    e = dict(os.environ)
    e.pop("COLUMNS", None)
    e.update(env or {})
    p = subprocess.run([argv0 or BINARY, *args], executable=BINARY,
                       capture_output=True, timeout=20, env=e)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_failures():
    code, out, err = run("--foo")
    check("unknown flag", code == 1 and out == "" and err ==
          "Error parsing commandline arguments: unknown long flag '--foo'\n"
          "vantrel: error: unknown long flag '--foo'\n", repr((code, err)))

    code, out, err = run("--help", env={"COLUMNS": "80"})
    check("help", code == 0 and out == "" and err.startswith(
        "usage: vantrel [<flags>]\n\nThe Vantrel\n\nFlags:\n"), repr((code, err)))

    code, _, err = run("--prometheus-address=127.0.0.1:abc",
                       "--listen-address=127.0.0.1:0")
    check("bad prometheus address", code == 1 and err.startswith(
        "Failed to initialize vantrel: parse \"http://127.0.0.1:abc\": ") and
        err.count("\n") == 1, repr((code, err)))

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        code, _, err = run(f"--listen-address=127.0.0.1:{port}")
        check("address in use", code == 1 and err.startswith(
            "Failed to initialize http server: ") and "in use" in err and
            err.count("\n") == 1, repr((code, err)))

        # An argument file's lines stand where its word stood; "#" lines
        # are skipped and a carriage return before the line end is dropped.
        with tempfile.NamedTemporaryFile("w", suffix=".args") as f:
            f.write(f"# busy port\r\n--listen-address\r\n127.0.0.1:{port}\r\n")
            f.flush()
            code, _, err = run("@" + f.name)
            check("argument file", code == 1 and err.startswith(
                "Failed to initialize http server: listen tcp "
                f"127.0.0.1:{port}: "), repr((code, err)))


def command_line():
    code, out, err = run("--cache-max-size=abc")
    check("storing failure", code == 1 and out == "" and err.startswith(
        "Error parsing commandline arguments: "
        "parse-float: parsing \"abc\": invalid syntax\n"
        "usage: vantrel [<flags>]\n\nThe Vantrel\n\nFlags:\n") and
        err.endswith("\n\n"), repr((code, err)))

    code, out, err = run("--help", "--log-level=verbose")
    check("help over storing failure", code == 0 and out == "" and
          err.startswith("usage: vantrel [<flags>]\n"), repr((code, err)))
    code, out, err = run("--help", "--foo")
    check("token failure over help", code == 1 and err ==
          "Error parsing commandline arguments: unknown long flag '--foo'\n"
          "vantrel: error: unknown long flag '--foo'\n", repr((code, err)))

    code, _, err = run("@/nonexistent/args", argv0="/opt/x/vt-edge")
    msg = 'failed to open arguments file "/nonexistent/args": ' \
          'no such file or directory'
    check("name from word 0", code == 1 and err ==
          f"Error parsing commandline arguments: {msg}\nvt-edge: error: {msg}\n",
          repr((code, err)))

    # Without COLUMNS and with standard error not a terminal the width is 80;
    # COLUMNS=40 leaves 15 columns for help.
    wide = ("  --help                 Show context-sensitive help (also try "
            "--help-long and\n                         --help-man).\n")
    narrow = ("  --help                 Show\n"
              "                         context-sensitive\n")
    code, _, err = run("--help")
    check("width 80", code == 0 and wide in err, repr(err))
    code, _, err = run("--help", env={"COLUMNS": "40"})
    check("COLUMNS=40", code == 0 and narrow in err, repr(err))

    code, out, err = run("--help-long", env={"COLUMNS": "40"})
    check("help-long on stdout", code == 0 and err == "" and narrow in out,
          repr((code, out, err)))
    code, out, err = run("--help-man")
    check("man page", code == 0 and err == "" and
          out.startswith('.TH "vantrel" 1 "" ""\n.SH "NAME"\nvantrel\n'),
          repr((code, out)))
    code, out, err = run("--completion-script-bash")
    check("bash completion", code == 0 and
          "complete -F _vantrel_bash_autocomplete -o default vantrel\n" in out,
          repr((code, out)))
    code, out, err = run("--completion-bash", "--li")
    check("completion candidates", code == 0 and err == "" and out ==
          "--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n"
          "--backend-auth-url\n--prometheus-address\n--cache-max-size\n"
          "--cache-item-ttl\n--log-level", repr((code, out, err)))


class Server:
    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [BINARY, f"--listen-address=127.0.0.1:{self.port}", *args],
            stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("vantrel did not start")

    def request(self, method, target, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.headers, data

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def http_front():
    s = Server("--prometheus-address=")
    try:
        auth = {"X-Auth-Token": "tok"}
        for method in ("GET", "POST"):
            for path in ("/api/v1/query", "/api/v1/query_range"):
                # The route handle answers (not the router): with no
                # identity service or Prometheus to ask, a failure with an
                # empty JSON reply.
                st, h, body = s.request(method, path + "?query=up", auth)
                check(f"{method} {path}", st == 500 and
                      h["Content-Type"] == "application/json" and body == b"",
                      repr((st, dict(h), body)))

        st, h, body = s.request("GET", "/api/v1/query?query=up")
        check("no credential", st == 401 and h["Content-Type"] ==
              "application/json" and body == b"", repr((st, dict(h), body)))

        st, h, body = s.request("GET", "/api/v1/query/?query=up&time=1")
        check("trailing slash GET", st == 301 and
              h["Location"] == "/api/v1/query?query=up&time=1" and
              h["Content-Type"] == "text/html; charset=utf-8" and body,
              repr((st, dict(h), body)))
        st, h, body = s.request("POST", "/api/v1/query/?query=up")
        check("trailing slash POST", st == 307 and
              h["Location"] == "/api/v1/query?query=up" and body == b"",
              repr((st, dict(h), body)))
        for path, loc in (("/API/V1/QUERY_RANGE", "/api/v1/query_range"),
                          ("/api//v1/query", "/api/v1/query")):
            st, h, _ = s.request("GET", path)
            check(f"fixed path {path}", st == 301 and h["Location"] == loc,
                  repr((st, dict(h))))

        st, h, body = s.request("PUT", "/api/v1/query", auth)
        allow = h.get("Allow", "")
        check("405", st == 405 and allow in ("GET, POST, OPTIONS",
                                             "POST, GET, OPTIONS") and
              body == b"Method Not Allowed\n" and
              h["Content-Type"] == "text/plain; charset=utf-8" and
              h["X-Content-Type-Options"] == "nosniff",
              repr((st, dict(h), body)))
        st, h, body = s.request("HEAD", "/api/v1/query")
        check("HEAD 405", st == 405 and h.get("Allow") == allow and
              body == b"", repr((st, dict(h), body)))
        st, h, body = s.request("OPTIONS", "/api/v1/query_range")
        check("OPTIONS", st == 200 and h.get("Allow") == allow and
              body == b"", repr((st, dict(h), body)))
        for path in ("/api/v1/series", "/", "*"):
            st, h, body = s.request("GET", path)
            check(f"404 {path}", st == 404 and body == b"404 page not found\n"
                  and h["X-Content-Type-Options"] == "nosniff",
                  repr((st, dict(h), body)))
    finally:
        s.stop()


start_failures()
command_line()
http_front()
print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
