#!/usr/bin/env bash
# The executables are hardened as built: position-independent (ASLR), full
# RELRO (relocations done at start, then read-only), a non-executable stack,
# and the project's own code compiled with stack protection and
# _FORTIFY_SOURCE (the compile commands of src/, since the archives linked
# in bring stack-protector and fortified calls of their own either way).
#
#   hardening_test.sh COMPILE_COMMANDS.JSON EXECUTABLE...
set -euo pipefail
commands=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }

for exe in "$@"; do
  name=$(basename "$exe")
  header=$(readelf -hW "$exe")
  grep -Eq 'Type: +DYN' <<<"$header" || fail "$name is not position-independent: $(grep Type: <<<"$header")"
  segments=$(readelf -lW "$exe")
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name has no RELRO segment"
  stack=$(grep 'GNU_STACK' <<<"$segments") || fail "$name has no GNU_STACK header"
  grep -Eq 'RW +0x' <<<"$stack" || fail "$name has an executable stack: $stack"
  dynamic=$(readelf -dW "$exe")
  grep -Eq 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$name binds lazily (no BIND_NOW): partial RELRO"
  echo "ok $name: PIE, full RELRO, non-executable stack"
done

python3 - "$commands" <<'PY'
import json, sys
entries = [e for e in json.load(open(sys.argv[1])) if "/src/" in e["file"]]
if not entries:
    sys.exit("FAIL: no compile command of src/ in " + sys.argv[1])
for e in entries:
    command = e.get("command") or " ".join(e["arguments"])
    for flag in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"):
        if flag not in command:
            sys.exit(f"FAIL: {e['file']} compiled without {flag}")
print(f"ok {len(entries)} sources of src/ with stack protection and _FORTIFY_SOURCE")
PY
