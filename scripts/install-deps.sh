#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# local demo need. Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  prometheus openssl ca-certificates curl python3
  wrk nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # --no-install-recommends keeps the machine lean; the services we install
  # (prometheus, nginx) are started by our own scripts, never by the system.
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
