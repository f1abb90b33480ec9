#!/usr/bin/env bash
# The local demo: installs what is needed, builds vantrel and promql-scope,
# then starts, all on 127.0.0.1,
#   Prometheus with an hour of sample data for the projects alpha, beta and
#     gamma (and series without a project), from a temporary directory;
#   a stand-in for Keystone and the backend account service over HTTPS, with
#     a throwaway CA and fixed demo tokens and sessions;
#   vantrel on 127.0.0.1:3101, in front of both,
# prints example requests and stays in the foreground with vantrel's log.
# Ctrl-C stops exactly the processes it started and removes the directory.
#
# Usage: scripts/demo.sh [VANTREL_FLAGS...]     e.g. scripts/demo.sh --cache-item-ttl=5
# Environment: BUILD_DIR (default build), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target vantrel promql-scope

exec python3 scripts/demo/launcher.py \
  --vantrel "$build/vantrel" \
  --promql-scope "$build/src/promql/promql-scope" \
  --listen-address 127.0.0.1:3101 \
  -- "$@"
