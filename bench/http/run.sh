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
nginx_port=$(free_port)

# The real binary too, on the whole road of a query: authentication (a cache
# hit after the first request, validated once by nginx standing in for the
# backend account service), scoping, forwarding to nginx standing in for
# Prometheus, and the reply. Its ratio to nginx is the cost of the proxy hop.
vantrel_port=$(free_port)
"$BUILD_DIR/vantrel" --listen-address="127.0.0.1:$vantrel_port" \
  --prometheus-address="127.0.0.1:$nginx_port" \
  --backend-auth-url="http://127.0.0.1:$nginx_port/whoami" --log-level=error \
  2>"$tmp/vantrel.err" &
pids+=("$!")

nginx_proxy_port=$(free_port)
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
    location = /api/v1/query {
      default_type application/json;
      return 200 '$body';
    }
    location = /whoami {
      default_type application/json;
      return 200 '{"project_id":"bench"}';
    }
  }
  # nginx as a keep-alive reverse proxy in front of itself: the pass-through
  # figure that vantrel's proxy hop is measured against.
  upstream backend {
    server 127.0.0.1:$nginx_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$nginx_proxy_port;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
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

vantrel_url="http://127.0.0.1:$vantrel_port/api/v1/query?query=rate(http_requests_total%5B5m%5D)"
vantrel_auth=(-H 'X-Project-Id: bench' -H 'Cookie: session=bench')
for i in $(seq 1 50); do
  curl -sf "${vantrel_auth[@]}" "$vantrel_url" -o /dev/null && break
  sleep 0.1
done
got=$(curl -sf "${vantrel_auth[@]}" "$vantrel_url")
if [ "$got" != "$body" ]; then
  echo "unexpected body through vantrel: $got $(cat "$tmp/vantrel.err")" >&2
  exit 1
fi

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
echo "== vantrel in front of nginx: $vantrel_url" >&2
routed=$(rps "$vantrel_url" "${vantrel_auth[@]}")
echo "== nginx ($THREADS workers): $nginx_url" >&2
theirs=$(rps "$nginx_url")
nginx_proxy_url="http://127.0.0.1:$nginx_proxy_port/api/v1/query?query=up"
echo "== nginx proxying to nginx: $nginx_proxy_url" >&2
passthrough=$(rps "$nginx_proxy_url")

printf 'server   %12.0f requests/s\n' "$ours"
printf 'vantrel  %12.0f requests/s\n' "$routed"
printf 'nginx    %12.0f requests/s\n' "$theirs"
printf 'nginx proxy %9.0f requests/s (nginx in front of nginx)\n' "$passthrough"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio    %12.2f (server / nginx; target >= 0.70)\n", a / b }'
awk -v a="$routed" -v b="$theirs" 'BEGIN { printf "ratio    %12.2f (vantrel in front of nginx / nginx alone)\n", a / b }'
awk -v a="$routed" -v b="$passthrough" 'BEGIN { printf "ratio    %12.2f (vantrel in front of nginx / nginx in front of nginx)\n", a / b }'
