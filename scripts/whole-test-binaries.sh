#!/usr/bin/env bash
# Runs every GoogleTest program of a build once, whole, without a filter: all
# its tests in one process, one after another. ctest runs each test in a
# process of its own, which hides what one test leaves running into the next
# (a scheduler still firing, a thread still logging); this run catches that.
#   scripts/whole-test-binaries.sh [PRESET]   (default: default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
cd "$root"

# Each program with the directory ctest runs it in, from ctest's own list.
mapfile -t programs < <(
  ctest --preset "$preset" --show-only=json-v1 | python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if not any(a.startswith("--gtest_filter=") for a in command[1:]):
        continue
    workdir = next((p["value"] for p in test.get("properties", [])
                    if p["name"] == "WORKING_DIRECTORY"), ".")
    seen.setdefault(command[0], workdir)
for program, workdir in sorted(seen.items()):
    print(program + "\t" + workdir)
')

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_one() {
  local program=$1 workdir=$2 log=$3
  local start=$SECONDS status=0
  (cd "$workdir" && timeout 900 "$program" >"$log" 2>&1) || status=$?
  echo "$status $((SECONDS - start))s ${program#"$root/"}" >>"$log.result"
}
export -f run_one
export root

# Two at a time, as ctest runs them.
for line in "${programs[@]}"; do
  program=${line%%$'\t'*}
  printf '%s\t%s\t%s\n' "$program" "${line#*$'\t'}" "$logs/$(basename "$program")"
done | xargs -P 2 -d '\n' -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r p w l <<<"$0"; run_one "$p" "$w" "$l"'

failed=0
for result in "$logs"/*.result; do
  read -r status took name <"$result"
  if [ "$status" = 0 ]; then
    echo "passed  $took  $name"
  else
    echo "FAILED  $took  $name (status $status)"
    tail -n 60 "${result%.result}"
    failed=$((failed + 1))
  fi
done
echo "${#programs[@]} test programs run whole, $failed failed"
[ "$failed" = 0 ]
