#!/usr/bin/env python3
"""Writes deterministic sample metrics as an OpenMetrics file, ready for
`promtool tsdb create-blocks-from openmetrics FILE DATA_DIR`.

Usage: sample_data.py OUT_FILE [--end UNIX_SECONDS] [--minutes N] [--ahead-minutes N]

Samples every 15 s from END - MINUTES up to END + AHEAD_MINUTES (END defaults
to now, rounded down to a multiple of 15 s). Samples after "now" let a
long-running demo keep answering instant queries at the current time.

Series (PROJECTS are alpha, beta and gamma):
  up{job="node",instance="<p>-node:9100",project_id="<p>"}              1
  http_requests_total{method,code,project_id="<p>"}                       counters
  node_cpu_seconds_total{cpu,mode,project_id="<p>"}                       counters
  up{job="prometheus",instance="localhost:9090"}          no project_id:  1
  http_requests_total{method="GET",code="200"}             no project_id: counter

Importable: `series(end, minutes, ahead)` returns the same data as a list of
(name, labels dict, [(ts, value), ...]); `label_sets(name)` the label sets
of a metric without the samples.
"""
import argparse
import sys
import time

PROJECTS = ("alpha", "beta", "gamma")
STEP = 15

# family name -> (OpenMetrics type, sample name)
FAMILIES = {
    "up": ("gauge", "up"),
    "http_requests": ("counter", "http_requests_total"),
    "node_cpu_seconds": ("counter", "node_cpu_seconds_total"),
}


def _series_labels():
    """(family, labels, per-step increase) for every series, in file order."""
    out = []
    for p in PROJECTS:
        out.append(("up", {"job": "node", "instance": f"{p}-node:9100", "project_id": p}, 0))
    out.append(("up", {"job": "prometheus", "instance": "localhost:9090"}, 0))
    for i, p in enumerate(PROJECTS):
        for method, code, rate in (("GET", "200", 10), ("POST", "200", 3), ("GET", "500", 1)):
            out.append(("http_requests", {"method": method, "code": code, "project_id": p},
                        rate * (i + 1)))
    out.append(("http_requests", {"method": "GET", "code": "200"}, 7))
    for i, p in enumerate(PROJECTS):
        for cpu in ("0", "1"):
            for mode, rate in (("idle", 12), ("user", 3)):
                out.append(("node_cpu_seconds", {"cpu": cpu, "mode": mode, "project_id": p},
                            rate + i))
    return out


def default_end():
    return int(time.time()) // STEP * STEP


def series(end, minutes=60, ahead=0):
    """Every series with its samples: [(sample name, labels, [(ts, value)])]."""
    first = end - minutes * 60
    last = end + ahead * 60
    stamps = range(first, last + 1, STEP)
    out = []
    for family, labels, increase in _series_labels():
        name = FAMILIES[family][1]
        if increase == 0:
            samples = [(ts, 1.0) for ts in stamps]
        else:
            samples = [(ts, float(increase * k)) for k, ts in enumerate(stamps)]
        out.append((name, labels, samples))
    return out


def label_sets(name):
    """The label sets (with __name__) of every series of sample name `name`."""
    return [dict(labels, __name__=n) for n, labels, _ in series(0, 0) if n == name]


def _format_labels(labels):
    return ",".join(f'{k}="{v}"' for k, v in labels.items())


def write(path, end, minutes=60, ahead=0):
    data = series(end, minutes, ahead)
    with open(path, "w") as f:
        for family, (kind, name) in FAMILIES.items():
            f.write(f"# TYPE {family} {kind}\n")
            for n, labels, samples in data:
                if n != name:
                    continue
                text = _format_labels(labels)
                for ts, value in samples:
                    f.write(f"{name}{{{text}}} {value:g} {ts}\n")
        f.write("# EOF\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--end", type=int, default=None)
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--ahead-minutes", type=int, default=0)
    a = ap.parse_args()
    end = a.end if a.end is not None else default_end()
    write(a.out, end, a.minutes, a.ahead_minutes)
    print(end)


if __name__ == "__main__":
    sys.exit(main())
