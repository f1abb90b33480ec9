# Shared by run.sh and idle.sh: locating/building the bench server and
# starting it. Every process started here is recorded in `pids` and stopped
# by PID in cleanup; nothing else is touched.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
server_bin=$BUILD_DIR/src/http/http_bench_server

pids=()
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-http-bench.XXXXXX")

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

build_server() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target http_bench_server -j"${JOBS:-2}" >/dev/null
}

# start_server THREADS: starts the bench server on a free loopback port;
# sets server_pid and server_port.
start_server() {
  "$server_bin" 127.0.0.1:0 "$1" >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  local i
  for i in $(seq 1 100); do
    server_port=$(awk '/^port /{print $2}' "$tmp/server.out" 2>/dev/null)
    [ -n "$server_port" ] && return 0
    sleep 0.1
  done
  echo "bench server did not start: $(cat "$tmp/server.err")" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
