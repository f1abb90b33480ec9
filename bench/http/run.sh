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
start_server "$THREADS"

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

# rps URL: a short warm-up, then the measured run; prints requests/s.
rps() {
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "$1" >/dev/null
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | tee "$tmp/wrk.out" >&2
  awk '/^Requests\/sec:/{print $2}' "$tmp/wrk.out"
}

echo "== vantrel http server ($THREADS threads): $server_url" >&2
ours=$(rps "$server_url")
echo "== nginx ($THREADS workers): $nginx_url" >&2
theirs=$(rps "$nginx_url")

printf 'server   %12.0f requests/s\n' "$ours"
printf 'nginx    %12.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio    %12.2f (server / nginx; target >= 0.70)\n", a / b }'
