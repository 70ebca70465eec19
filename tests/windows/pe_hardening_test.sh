#!/usr/bin/env bash
# The Windows executables load at a random address (DYNAMIC_BASE, with a
# 64-bit range: HIGH_ENTROPY_VA) and keep data non-executable (NX_COMPAT).
#
#   pe_hardening_test.sh OBJDUMP EXECUTABLE...
set -euo pipefail
objdump=$1
shift
for exe in "$@"; do
  flags=$("$objdump" -p "$exe" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p')
  for want in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
    grep -qw "$want" <<<"$flags" || { echo "FAIL: $(basename "$exe") lacks $want: $flags" >&2; exit 1; }
  done
  echo "ok $(basename "$exe"): DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA"
done
