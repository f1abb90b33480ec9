#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# Usage: scripts/test.sh   (build tree: build/, override with BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-2}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$jobs"

# Unit, conformance and end-to-end tests (the latter start their own
# Prometheus and test servers on loopback ports and stop them by PID).
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600

# A bounded run of the parser fuzzer, when clang's libFuzzer is available.
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
