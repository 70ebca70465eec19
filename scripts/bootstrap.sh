#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Does nothing when they are all present; quiet on success.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format
  libabsl-dev libyaml-dev libspdlog-dev libfmt-dev zlib1g-dev
  libssl-dev openssl libcurl4-openssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libc-ares-dev libre2-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  iproute2 time systemd dpkg-dev python3 openssl python3-aiosmtpd
  g++-mingw-w64-x86-64-posix wine wine64 googletest wixl msitools
  clang libclang-rt-14-dev util-linux mount e2fsprogs
  prometheus-cpp-dev prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
policy=/usr/sbin/policy-rc.d
own_policy=0
cleanup() {
  rm -f "$log"
  if [ "$own_policy" = 1 ]; then $sudo rm -f "$policy"; fi
}
trap cleanup EXIT
# The tests run their own Prometheus server: the packages may not start one
# as a service. Debian asks policy-rc.d before starting a service; 101 means
# "not allowed".
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
# Try without refreshing the lists first; refresh once when a package is not found.
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  if ! { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "bootstrap: could not install: ${missing[*]}" >&2
    exit 1
  fi
fi
