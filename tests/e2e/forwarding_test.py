#!/usr/bin/env python3
"""End-to-end checks of query scoping and forwarding: the real vantrel binary
between a real Prometheus (loaded with deterministic sample data) and the
stand-in identity service, all on loopback ports.

Usage: forwarding_test.py PATH_TO_VANTREL

Exits 0 without running anything when the prometheus binary is not installed.
"""
import http.client
import json
import os
import shutil
import sys
import traceback
import urllib.parse

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "demo"))
import identity_service  # noqa: E402
import launcher  # noqa: E402
import sample_data  # noqa: E402

BINARY = sys.argv[1]
TOKENS = identity_service.TOKENS
failures = []
passed = 0


def check(name, cond, detail=""):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", flush=True)


def request(port, method, path, params=None, headers=None, body=None):
    target = path
    if params is not None:
        target += "?" + (params if isinstance(params, str) else urllib.parse.urlencode(params))
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def label_sets(body):
    """The sorted label sets of a vector or matrix reply, or None."""
    try:
        reply = json.loads(body)
        return sorted(tuple(sorted(r["metric"].items())) for r in reply["data"]["result"])
    except (ValueError, KeyError, TypeError):
        return None


def expected(names, projects):
    """Label sets of the sample series named `names` whose project_id is in
    `projects` (None stands for the series without project_id)."""
    out = []
    for name in names:
        for labels in sample_data.label_sets(name):
            if labels.get("project_id") in projects:
                out.append(tuple(sorted(labels.items())))
    return sorted(out)


ALL_NAMES = ("up", "http_requests_total", "node_cpu_seconds_total")
EVERY_PROJECT = ("alpha", "beta", "gamma", None)


class Checks:
    def __init__(self, stack):
        self.stack = stack
        self.port = stack.vantrel_port
        self.end = stack.data_end
        self.instant = {"time": str(self.end)}
        self.range = {"start": str(self.end - 600), "end": str(self.end), "step": "60"}

    def vantrel(self, method, path, params, headers=None, body=None):
        return request(self.port, method, path, params, headers, body)

    def prometheus(self, path, params):
        return request(self.stack.prometheus_port, "GET", path, params)

    def scoped(self, name, headers, query, projects, names, extra=None):
        """Instant and range query through vantrel; compares label sets."""
        for path, base in (("/api/v1/query", self.instant),
                           ("/api/v1/query_range", self.range)):
            params = dict(base, query=query, **(extra or {}))
            st, h, body = self.vantrel("GET", path, params, headers)
            got = label_sets(body)
            want = expected(names, projects)
            check(f"{name} {path}", st == 200 and h["Content-Type"] == "application/json"
                  and got == want, f"status {st}, got {got}, want {want}")
            if path.endswith("range") and st == 200 and got:
                values = [len(r["values"]) for r in json.loads(body)["data"]["result"]]
                check(f"{name} range points", values == [11] * len(values), repr(values))

    def tenants(self):
        every = '{__name__=~".+"}'
        for project in ("alpha", "beta"):
            token = {"X-Auth-Token": TOKENS[project]}
            self.scoped(f"token {project} up", token, "up", (project,), ("up",))
            self.scoped(f"token {project} everything", token, every, (project,), ALL_NAMES)
            # Naming another project, or any project, changes nothing.
            self.scoped(f"token {project} names beta", token, 'up{project_id="beta"}',
                        (project,), ("up",))
            self.scoped(f"token {project} names any", token,
                        'node_cpu_seconds_total{project_id=~".*"}', (project,),
                        ("node_cpu_seconds_total",))
        # Aggregations see only the caller's series.
        st, _, body = self.vantrel("GET", "/api/v1/query",
                                   dict(self.instant, query=f"count({every})"),
                                   {"X-Auth-Token": TOKENS["alpha"]})
        want = len(expected(ALL_NAMES, ("alpha",)))
        try:
            got = json.loads(body)["data"]["result"][0]["value"][1]
        except (ValueError, KeyError, IndexError, TypeError):
            got = None
        check("count of alpha's series", st == 200 and got == str(want), f"{st} {body!r}")

    def admin(self):
        every = '{__name__=~".+"}'
        token = TOKENS["admin"]
        # all_projects is read when a credential is validated and the result
        # is cached per credential set; a cookie that Keystone ignores gives
        # each of these cases a validation of its own.
        self.scoped("admin all projects", {"X-Auth-Token": token, "Cookie": "session=a1"},
                    every, EVERY_PROJECT, ALL_NAMES, {"all_projects": "true"})
        self.scoped("admin own project", {"X-Auth-Token": token, "Cookie": "session=a2"},
                    every, ("gamma",), ALL_NAMES)
        self.scoped("admin all_projects=yes", {"X-Auth-Token": token, "Cookie": "session=a3"},
                    every, ("gamma",), ALL_NAMES, {"all_projects": "yes"})
        # Tenants asking for all projects stay in their own.
        self.scoped("tenant all projects", {"X-Auth-Token": TOKENS["beta"],
                                            "Cookie": "session=b1"},
                    every, ("beta",), ALL_NAMES, {"all_projects": "true"})

    def backend(self):
        # The project comes from the session record, not from X-Project-Id.
        self.scoped("session cookie", {"X-Project-Id": "beta",
                                       "Cookie": "session=alpha-session"},
                    "http_requests_total", ("alpha",), ("http_requests_total",))
        self.scoped("authorization", {"X-Project-Id": "alpha",
                                      "Authorization": "Bearer beta-api-key"},
                    "up", ("beta",), ("up",))
        self.scoped("session selected by X-Session-Id",
                    {"X-Project-Id": "x", "X-Session-Id": "7",
                     "Cookie": "session=admin-session; session7=beta-session"},
                    "up", ("beta",), ("up",))
        self.scoped("superuser session all projects",
                    {"X-Project-Id": "x", "Cookie": "session=admin-session"},
                    "up", EVERY_PROJECT, ("up",), {"all_projects": "1"})
        self.scoped("superuser session own project",
                    {"X-Project-Id": "y", "Cookie": "session=admin-session"},
                    "up", ("gamma",), ("up",))
        self.scoped("project id in the form", {"Cookie": "session=beta-session"},
                    "up", ("beta",), ("up",), {"x-project-id": "p"})

    def refused(self):
        cases = [
            ("no credential", {}),
            ("unknown token", {"X-Auth-Token": "t" * 101}),
            ("unknown session", {"X-Project-Id": "alpha", "Cookie": "session=nope"}),
            ("unknown authorization", {"X-Project-Id": "alpha",
                                       "Authorization": "Bearer nope"}),
            ("no session", {"X-Project-Id": "alpha"}),
        ]
        for name, headers in cases:
            st, h, body = self.vantrel("GET", "/api/v1/query",
                                       dict(self.instant, query="up"), headers)
            check(name, st == 401 and h["Content-Type"] == "application/json"
                  and body == b"", repr((st, dict(h), body)))

    def bodies(self):
        token = {"X-Auth-Token": TOKENS["alpha"]}
        # The body is Prometheus's, byte for byte, for the confined query.
        for path, base in (("/api/v1/query", self.instant),
                           ("/api/v1/query_range", self.range)):
            st, _, body = self.vantrel("GET", path, dict(
                base, query="sum by (code) (rate(http_requests_total[5m]))"), token)
            _, _, direct = self.prometheus(path, dict(
                base, query='sum by (code) (rate(http_requests_total{project_id="alpha"}[5m]))'))
            check(f"body unchanged {path}", st == 200 and body == direct and
                  b'"status":"success"' in body, f"{st} {body!r} {direct!r}")

        # Prometheus's own refusal comes back with 200 and its body.
        bad_step = dict(self.range, query="up", step="0")
        st, _, body = self.vantrel("GET", "/api/v1/query_range", bad_step, token)
        pst, _, direct = self.prometheus("/api/v1/query_range",
                                         dict(bad_step, query='up{project_id="alpha"}'))
        check("prometheus error passed on", st == 200 and pst == 400 and body == direct and
              b'"errorType":"bad_data"' in body, f"{st} {pst} {body!r} {direct!r}")

        # A POSTed form: only its query is forwarded (in the URL); start, end
        # and step are not, so Prometheus refuses the range query.
        form = urllib.parse.urlencode(dict(self.range, query="up")).encode()
        ctype = {"Content-Type": "application/x-www-form-urlencoded"}
        st, _, body = self.vantrel("POST", "/api/v1/query_range", None,
                                   dict(token, **ctype), form)
        check("POST form range", st == 200 and b'"status":"error"' in body, f"{st} {body!r}")
        # The body's query wins over the URL's; URL parameters travel on.
        st, _, body = self.vantrel("POST", "/api/v1/query",
                                   dict(self.instant, query="node_cpu_seconds_total"),
                                   dict(token, **ctype), b"query=up")
        check("POST form query", st == 200 and
              label_sets(body) == expected(("up",), ("alpha",)), f"{st} {body!r}")

        # Expressions that do not parse, or none at all: 500, empty body.
        for name, params in (("bad promql", dict(self.instant, query="sum(")),
                             ("missing query", self.instant),
                             ("empty query", dict(self.instant, query=""))):
            st, h, body = self.vantrel("GET", "/api/v1/query", params, token)
            check(name, st == 500 and body == b"" and
                  h["Content-Type"] == "application/json", repr((st, dict(h), body)))

    def log_lines(self):
        # The target URL of a forwarded query is traced at debug level, and
        # no credential ever appears in the log.
        st, _, _ = self.vantrel("GET", "/api/v1/query",
                                "query=up&all_projects=true&time=" + str(self.end),
                                {"X-Auth-Token": TOKENS["beta"]})
        log = self.stack.vantrel_log_text()
        line = (f'msg="http://127.0.0.1:{self.stack.prometheus_port}/api/v1/query?'
                f'query=up%7Bproject_id%3D%22beta%22%7D&time={self.end}"')
        check("target URL traced", st == 200 and line in log, "no line with " + line)
        check("no credential in the log", not any(t in log for t in TOKENS.values()) and
              "beta-api-key" not in log, "a token was logged")

    def prometheus_down(self):
        before = self.stack.vantrel_log_text().count("level=error")
        self.stack.stop_process("prometheus")
        st, h, body = self.vantrel("GET", "/api/v1/query", dict(self.instant, query="up"),
                                   {"X-Auth-Token": TOKENS["alpha"]})
        check("prometheus stopped", st == 500 and body == b"" and
              h["Content-Type"] == "application/json", repr((st, dict(h), body)))
        log = self.stack.vantrel_log_text()
        check("one error line", log.count("level=error") == before + 1,
              f"{log.count('level=error') - before} new error lines")


def main():
    if shutil.which("prometheus") is None:
        print("SKIP: the prometheus binary is not installed (Debian package prometheus)")
        return 0
    stack = launcher.Stack(BINARY)
    try:
        stack.start()
        checks = Checks(stack)
        for step in (checks.tenants, checks.admin, checks.backend, checks.refused,
                     checks.bodies, checks.log_lines, checks.prometheus_down):
            try:
                step()
            except Exception:  # one broken step must not hide the others
                check(step.__name__, False, traceback.format_exc())
        if failures:
            print("vantrel log (last lines):\n" + stack.vantrel_log_text()[-3000:])
    finally:
        stack.stop()
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
