#!/usr/bin/env bash
# A bounded fuzz run of the PromQL parser (libFuzzer with AddressSanitizer),
# seeded with the queries of the conformance fixture. Builds in its own tree
# (build-fuzz, override with FUZZ_BUILD_DIR) with clang. Exits 0 without
# doing anything when clang or libFuzzer is not available.
# Usage: scripts/fuzz.sh   (FUZZ_SECONDS, default 30: length of the run)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found; skipping the parser fuzz run"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$tmp/probe.cc"
if ! clang++ -fsanitize=fuzzer,address "$tmp/probe.cc" -o "$tmp/probe" >/dev/null 2>&1; then
  echo "fuzz: libFuzzer not available; skipping the parser fuzz run"
  exit 0
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,fuzzer-no-link" \
  -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
if ! cmake --build "$build" --target promql_parser_fuzzer -j"${JOBS:-2}" >"$tmp/build.log" 2>&1; then
  tail -n 30 "$tmp/build.log"
  echo "fuzz: building the parser fuzzer failed"
  exit 1
fi
fuzzer=$(find "$build" -name promql_parser_fuzzer -type f -perm -u+x | head -n 1)

# Seeds: every query of the fixture, one file each.
seeds="$tmp/seeds"
mkdir -p "$seeds"
python3 - tests/promql/adjust_cases.jsonl "$seeds" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    for i, line in enumerate(f):
        if line.strip():
            with open(f"{sys.argv[2]}/case{i}", "wb") as out:
                out.write(json.loads(line)["query"].encode("utf-8"))
PY

# Deep nesting under ASan's stack: must be refused, not crash.
python3 -c 'import sys; sys.stdout.write("(" * 10000 + "up" + ")" * 10000)' >"$tmp/deep_parens"
python3 -c 'import sys; sys.stdout.write("abs(" * 10000 + "up" + ")" * 10000)' >"$tmp/deep_calls"
python3 -c 'import sys; sys.stdout.write(" + ".join(["x"] * 30000))' >"$tmp/long_chain"
"$fuzzer" "$tmp/deep_parens" "$tmp/deep_calls" "$tmp/long_chain" >/dev/null 2>&1 || {
  echo "fuzz: deep or long input crashed the parser"
  "$fuzzer" "$tmp/deep_parens" "$tmp/deep_calls" "$tmp/long_chain"
  exit 1
}

corpus="$build/promql-corpus"
mkdir -p "$corpus"
echo "fuzz: running the PromQL parser fuzzer for ${seconds}s"
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds" 2>"$tmp/log" || {
  tail -n 40 "$tmp/log"
  echo "fuzz: the parser fuzzer found a problem (input saved under $build/)"
  exit 1
}
grep -E 'stat::number_of_executed_units|Done' "$tmp/log" | tail -n 2 || true
