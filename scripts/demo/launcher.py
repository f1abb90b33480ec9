#!/usr/bin/env python3
"""Starts Prometheus with deterministic sample data, the stand-in identity
service and vantrel on loopback ports; used by the end-to-end tests (as a
module) and by scripts/demo.sh (as a program).

Usage: launcher.py --vantrel PATH [--listen-address 127.0.0.1:3101]
                   [--ahead-minutes N] [--promql-scope PATH] [-- VANTREL_FLAGS...]

As a program it prints how to reach the services, then waits; Ctrl-C (or
SIGTERM) stops exactly the processes it started, by their PIDs.

As a module:
    stack = Stack(vantrel_binary)
    stack.start()            # raises StartError when a service does not start
    ... stack.vantrel_port, stack.prometheus_port, stack.data_end ...
    stack.stop()             # idempotent; also stops what a failed start left

Every wait is bounded; every process gets its own temporary directory under
one work directory, removed at stop.
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import identity_service  # noqa: E402
import sample_data  # noqa: E402

START_TIMEOUT = 60  # seconds, per service


class StartError(RuntimeError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tail(path, n=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


class Stack:
    def __init__(self, vantrel, listen_address=None, ahead_minutes=0, minutes=60,
                 log_level="debug", vantrel_stderr=None, verbose_identity=False,
                 extra_vantrel_args=()):
        self.vantrel_binary = vantrel
        self.listen_address = listen_address
        self.ahead_minutes = ahead_minutes
        self.minutes = minutes
        self.log_level = log_level
        self.vantrel_stderr = vantrel_stderr  # None: a log file in the work dir
        self.verbose_identity = verbose_identity
        self.extra_vantrel_args = list(extra_vantrel_args)
        self.workdir = None
        self.procs = {}  # name -> Popen, in start order
        self.data_end = None
        self.prometheus_port = None
        self.identity_port = None
        self.ca_file = None
        self.vantrel_port = None
        self.vantrel_log = None

    # -- starting -------------------------------------------------------

    def start(self):
        self.workdir = tempfile.mkdtemp(prefix="vantrel-stack-")
        try:
            self.start_prometheus()
            self.start_identity()
            self.start_vantrel()
        except BaseException:
            self.stop()
            raise
        return self

    def _spawn(self, name, args, **kw):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs[name] = proc
        return proc

    def start_prometheus(self):
        if shutil.which("prometheus") is None or shutil.which("promtool") is None:
            raise StartError("the prometheus and promtool binaries are not installed")
        dirpath = os.path.join(self.workdir, "prometheus")
        data = os.path.join(dirpath, "data")
        os.makedirs(data)
        samples = os.path.join(dirpath, "samples.om")
        self.data_end = sample_data.default_end()
        sample_data.write(samples, self.data_end, self.minutes, self.ahead_minutes)
        done = subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics",
                               samples, data], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise StartError("promtool could not make blocks: " + done.stderr.strip())
        config = os.path.join(dirpath, "prometheus.yml")
        with open(config, "w") as f:
            # No scrape targets: the data is exactly the sample data.
            f.write("global:\n  evaluation_interval: 1m\n")
        log = os.path.join(dirpath, "prometheus.log")
        # The port is picked before Prometheus binds it; another process may
        # take it meanwhile, so a start that fails that way is tried again.
        for _ in range(3):
            port = free_port()
            with open(log, "w") as out:
                proc = self._spawn("prometheus", [
                    "prometheus", f"--config.file={config}",
                    f"--storage.tsdb.path={data}",
                    f"--web.listen-address=127.0.0.1:{port}",
                    "--storage.tsdb.retention.time=30d"],
                    stdout=out, stderr=subprocess.STDOUT)
            if self._wait_http(proc, f"http://127.0.0.1:{port}/-/ready", log):
                self.prometheus_port = port
                return
            self.stop_process("prometheus")
        raise StartError("Prometheus did not start:\n" + _tail(log))

    def _wait_http(self, proc, url, log):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(url, timeout=2) as r:
                    if r.status == 200:
                        return True
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.1)
        return False

    def start_identity(self):
        dirpath = os.path.join(self.workdir, "identity")
        os.makedirs(dirpath)
        args = [sys.executable, os.path.join(HERE, "identity_service.py"), dirpath]
        if self.verbose_identity:
            args.append("--verbose")
        proc = self._spawn("identity", args, stdout=subprocess.PIPE)
        ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
        line = proc.stdout.readline() if ready else b""
        try:
            info = json.loads(line)
        except ValueError:
            raise StartError("the identity service did not start") from None
        self.identity_port = info["port"]
        self.ca_file = info["ca_file"]

    def start_vantrel(self):
        address = self.listen_address or "127.0.0.1:0"
        host, _, port = address.rpartition(":")
        if port in ("", "0"):  # vantrel does not say which port it got
            port = str(free_port())
            address = f"{host}:{port}"
        env = dict(os.environ, SSL_CERT_FILE=self.ca_file)
        for name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"):
            env.pop(name, None)
        args = [self.vantrel_binary,
                f"--listen-address={address}",
                f"--prometheus-address=127.0.0.1:{self.prometheus_port}",
                "--keystone-address=127.0.0.1",
                f"--keystone-auth-url={self.identity_port}{identity_service.KEYSTONE_PATH}",
                f"--backend-auth-url=https://127.0.0.1:{self.identity_port}"
                f"{identity_service.BACKEND_PATH}",
                f"--log-level={self.log_level}", *self.extra_vantrel_args]
        self.vantrel_log = os.path.join(self.workdir, "vantrel.log")
        stderr = self.vantrel_stderr
        log = None
        if stderr is None:
            log = open(self.vantrel_log, "w")
            stderr = log
        try:
            proc = self._spawn("vantrel", args, env=env, stderr=stderr)
        finally:
            if log:
                log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise StartError(f"vantrel exited with status {proc.returncode}:\n"
                                 + _tail(self.vantrel_log))
            try:
                socket.create_connection((host, int(port)), 0.5).close()
                self.vantrel_port = int(port)
                return
            except OSError:
                time.sleep(0.05)
        raise StartError("vantrel did not start listening on " + address)

    # -- stopping -------------------------------------------------------

    def stop_process(self, name):
        """Stops the process started under `name` by its PID; waits for it."""
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stdout:
            proc.stdout.close()

    def stop(self):
        for name in reversed(list(self.procs)):
            self.stop_process(name)
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def vantrel_log_text(self):
        try:
            with open(self.vantrel_log, errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""


def print_examples(stack, promql_scope):
    base = f"http://127.0.0.1:{stack.vantrel_port}"
    t = identity_service.TOKENS
    q = "'" + base + "/api/v1/query?query=up'"
    print(f"""
vantrel      {base}
Prometheus   http://127.0.0.1:{stack.prometheus_port}  (sample data for projects alpha, beta,
             gamma and series without project_id; queries at the current time answer
             until {time.strftime('%Y-%m-%d %H:%M', time.localtime(stack.data_end + stack.ahead_minutes * 60))})
identity     https://127.0.0.1:{stack.identity_port}  (CA {stack.ca_file})

Tenant alpha (Keystone token) sees only alpha's series, whatever the query names:
  curl -s {q} -H 'X-Auth-Token: {t['alpha']}'
  curl -sG '{base}/api/v1/query' --data-urlencode 'query=up{{project_id="beta"}}' \
       -H 'X-Auth-Token: {t['alpha']}'

Tenant beta, a range query over the last 10 minutes:
  curl -s '{base}/api/v1/query_range' -H 'X-Auth-Token: {t['beta']}' \\
       --data-urlencode 'query=rate(http_requests_total[5m])' \\
       --data-urlencode "start=$(($(date +%s) - 600))" --data-urlencode "end=$(date +%s)" \\
       --data-urlencode step=60 -G

Admin (project name "admin", role "admin"; own project gamma) over all projects:
  curl -s '{base}/api/v1/query?query=up&all_projects=true' -H 'X-Auth-Token: {t['admin']}'

Backend session cookie (the project comes from the session, not from X-Project-Id):
  curl -s {q} -H 'X-Project-Id: alpha' -H 'Cookie: session=alpha-session'

Backend Authorization header:
  curl -s {q} -H 'X-Project-Id: beta' -H 'Authorization: Bearer beta-api-key'

No credential (401), and an unknown token (401):
  curl -si {q}
  curl -si {q} -H 'X-Project-Id: alpha' -H 'Cookie: session=nope'

What vantrel sends to Prometheus for project alpha:
  {promql_scope} alpha 'sum by (code) (rate(http_requests_total[5m]))'

vantrel's log is below (debug level); Ctrl-C stops everything.
""", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--listen-address", default="127.0.0.1:3101")
    ap.add_argument("--ahead-minutes", type=int, default=24 * 60)
    ap.add_argument("--promql-scope", default="promql-scope")
    ap.add_argument("vantrel_args", nargs="*",
                    help="further vantrel flags, after --, e.g. -- --cache-item-ttl=5")
    a = ap.parse_args()

    stopping = []

    def on_signal(signum, frame):
        stopping.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    stack = Stack(a.vantrel, listen_address=a.listen_address,
                  ahead_minutes=a.ahead_minutes, vantrel_stderr=sys.stderr,
                  verbose_identity=True, extra_vantrel_args=a.vantrel_args)
    try:
        stack.start()
        print_examples(stack, a.promql_scope)
        while True:
            for name, proc in list(stack.procs.items()):
                if proc.poll() is not None:
                    print(f"{name} exited with status {proc.returncode}", file=sys.stderr)
                    return 1
            time.sleep(0.5)
    except KeyboardInterrupt:
        print("\nstopping", file=sys.stderr)
        return 0
    except StartError as e:
        print(f"launcher: {e}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stack.stop()


if __name__ == "__main__":
    sys.exit(main())
