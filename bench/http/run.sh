#!/usr/bin/env bash
# Request throughput of the HTTP server against nginx serving the same small
# body on loopback, measured with wrk in one run.
#
# Usage: bench/http/run.sh
# Environment: BUILD_DIR (default build/), THREADS (server threads and nginx
# workers, default: processors), CONNECTIONS (64), WRK_THREADS (2),
# DURATION (10s).
set -euo pipefail
source "$(dirname "$0")/common.sh"

THREADS=${THREADS:-$(nproc)}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10s}
body='{"status":"success","data":{"resultType":"vector","result":[]}}'

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
build_server
cmake --build "$BUILD_DIR" --target vantrel -j"${JOBS:-2}" >/dev/null
start_server "$THREADS"

# The real binary too, through its route handle (which authenticates first),
# so the figure covers what a client of vantrel sees.
vantrel_port=$(free_port)
"$BUILD_DIR/vantrel" --listen-address="127.0.0.1:$vantrel_port" --prometheus-address= \
  2>"$tmp/vantrel.err" &
pids+=("$!")

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /bench {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" \
  -g 'daemon off;' &
pids+=("$!")

server_url="http://127.0.0.1:$server_port/bench"
nginx_url="http://127.0.0.1:$nginx_port/bench"
for url in "$server_url" "$nginx_url"; do
  for i in $(seq 1 50); do
    curl -sf "$url" -o /dev/null && break
    sleep 0.1
  done
  got=$(curl -sf "$url")
  if [ "$got" != "$body" ]; then
    echo "unexpected body from $url: $got" >&2
    exit 1
  fi
done

vantrel_url="http://127.0.0.1:$vantrel_port/api/v1/query?query=up"
for i in $(seq 1 50); do
  curl -sf -H 'X-Auth-Token: bench' "$vantrel_url" -o /dev/null && break
  sleep 0.1
done

# rps URL [wrk options]: a short warm-up, then the measured run; prints
# requests/s.
rps() {
  local url=$1
  shift
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "$@" "$url" >/dev/null
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" "$url" | tee "$tmp/wrk.out" >&2
  awk '/^Requests\/sec:/{print $2}' "$tmp/wrk.out"
}

echo "== vantrel http server ($THREADS threads): $server_url" >&2
ours=$(rps "$server_url")
echo "== vantrel route handle: $vantrel_url" >&2
routed=$(rps "$vantrel_url" -H 'X-Auth-Token: bench')
echo "== nginx ($THREADS workers): $nginx_url" >&2
theirs=$(rps "$nginx_url")

printf 'server   %12.0f requests/s\n' "$ours"
printf 'vantrel  %12.0f requests/s\n' "$routed"
printf 'nginx    %12.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio    %12.2f (server / nginx; target >= 0.70)\n", a / b }'
awk -v a="$routed" -v b="$theirs" 'BEGIN { printf "ratio    %12.2f (vantrel / nginx)\n", a / b }'
