#!/usr/bin/env bash
# Runs every benchmark built under build/default/bench (see bench/*/), then
# the footprint comparison (bench/footprint.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
found=0
while IFS= read -r exe; do
  found=1
  echo "== ${exe#"$root/build/default/"}"
  "$exe" "$@"
done < <(find "$root/build/default/bench" -type f -perm -u+x -name '*bench*' 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no benchmarks built"

# The whole agent beside collectd and node_exporter (installs them first).
echo "== bench/footprint.sh"
"$root/bench/footprint.sh"
