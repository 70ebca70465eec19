#!/usr/bin/env bash
# Runs the tests of the Windows build (the cross-build in build/windows,
# preset "windows": the platform layer's tests, those of what only Windows
# does, and the real executables) under wine: one wine server for the whole
# run (a service process lives only while it runs), in a throw-away prefix
# that is removed afterwards.
#
#   scripts/wine-test.sh [BUILD-DIR [CTEST-ARGUMENTS...]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/windows}

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/monitor-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
# No offers to install Mono or Gecko: the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Wine hands the Linux environment to Windows programs, the service manager
# and so every service included: the trusted roots on trial are Windows'
# ROOT store, not a bundle some machines name here.
unset SSL_CERT_FILE SSL_CERT_DIR
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

wineserver -p || { echo "wine-test: wineserver -p failed" >&2; exit 1; }
# A first program makes the prefix and starts its one service control
# manager. (An explicit "wineboot --init" on a new prefix here can leave two
# running, each with half of the services.) Its output is wine's own chatter,
# shown only when it fails; a failure is tried once more before giving up.
init_log=$WINEPREFIX-init.log
if ! wine cmd.exe /c exit >"$init_log" 2>&1; then
  echo "wine-test: making the prefix failed; once more. Wine said:" >&2
  tail -n 20 "$init_log" >&2
  if ! wine cmd.exe /c exit >"$init_log" 2>&1; then
    echo "wine-test: making the prefix failed again. Wine said:" >&2
    tail -n 20 "$init_log" >&2
    rm -f "$init_log"
    exit 1
  fi
fi
rm -f "$init_log"
ctest --test-dir "$build" --output-on-failure "${@:2}"
