#!/usr/bin/env bash
# Memory and thread cost of idle keep-alive connections: opens CONNECTIONS
# (10000) connections to the bench server, sends one request on each and
# leaves them open, then reports the server's resident memory (VmRSS) and
# thread count before, with the connections idle, and after closing them.
#
# Usage: bench/http/idle.sh
# Environment: BUILD_DIR (default build/), THREADS (server threads, default:
# processors), CONNECTIONS (10000).
set -euo pipefail
source "$(dirname "$0")/common.sh"

THREADS=${THREADS:-$(nproc)}
CONNECTIONS=${CONNECTIONS:-10000}

# Both the server and the client need a descriptor per connection.
need=$((CONNECTIONS + 200))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  echo "open-file limit $(ulimit -n) is below $need; raise the hard limit" >&2
  exit 1
fi

build_server
start_server "$THREADS"

status() {  # status FIELD: a field of the server's /proc status
  awk -v f="$1:" '$1 == f { print $2, $3 }' "/proc/$server_pid/status"
}
report() {
  printf '%-28s VmRSS %-12s threads %s\n' "$1" "$(status VmRSS)" "$(status Threads | awk '{print $1}')"
}

report "before"
# The client opens the connections, prints "ready" once all are idle, waits
# for a line on standard input, then closes them. It gives up after 120 s.
mkfifo "$tmp/go"
cat >"$tmp/client.py" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 120
request = b"GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
conns = []
for i in range(count):
    if time.monotonic() > deadline:
        print("timeout after", len(conns), "connections", flush=True)
        sys.exit(1)
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.endswith(b"}"):
        chunk = s.recv(4096)
        if not chunk:
            print("connection", i, "closed early", flush=True)
            sys.exit(1)
        reply += chunk
    conns.append(s)
print("ready", len(conns), flush=True)
sys.stdin.readline()
for s in conns:
    s.close()
print("closed", flush=True)
PY
timeout 180 python3 "$tmp/client.py" "$server_port" "$CONNECTIONS" <"$tmp/go" >"$tmp/client.out" &
client_pid=$!
pids+=("$client_pid")
exec 3>"$tmp/go"

for i in $(seq 1 1800); do
  grep -q -e ready -e timeout -e closed "$tmp/client.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q ready "$tmp/client.out"; then
  echo "client failed: $(cat "$tmp/client.out")" >&2
  exit 1
fi
sleep 1
report "with $CONNECTIONS idle"
echo >&3
exec 3>&-
wait "$client_pid" || true
sleep 1
report "after closing"
