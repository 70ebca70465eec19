#!/usr/bin/env bash
# Runs every benchmark built under build/default/bench (see bench/*/), then
# the agent's CPU by thread (bench/thread_budget.sh) and the footprint
# comparison (bench/footprint.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
found=0
while IFS= read -r exe; do
  found=1
  echo "== ${exe#"$root/build/default/"}"
  "$exe" "$@"
done < <(find "$root/build/default/bench" -type f -perm -u+x -name '*bench*' 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no benchmarks built"

# Where a firing's CPU goes, thread by thread.
echo "== bench/thread_budget.sh"
"$root/bench/thread_budget.sh" 120

# The whole agent beside collectd and node_exporter (installs them first).
echo "== bench/footprint.sh"
"$root/bench/footprint.sh"
