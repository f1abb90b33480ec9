#!/usr/bin/env bash
# Installs what is needed, builds vantrel and starts it on 127.0.0.1:3101 in
# the foreground, with example requests printed first. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target vantrel promql-scope

addr=127.0.0.1:3101
cat <<MSG

vantrel is starting on http://$addr (log lines follow on standard error).
Try, from another terminal:

  curl -i 'http://$addr/api/v1/query?query=up' -H 'X-Auth-Token: demo'
  curl -i 'http://$addr/api/v1/query?query=up'          # no credential: 401
  curl -i 'http://$addr/api/v1/query/?query=up'         # redirect: 301
  curl -i -X PUT 'http://$addr/api/v1/query'            # 405 with Allow
  $build/src/promql/promql-scope abc 'sum(rate(http_requests_total[5m])) by (job)'

MSG
exec "$build/vantrel" --listen-address="$addr" --log-level=debug "$@"
