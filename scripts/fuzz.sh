#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS [EXECUTIONS [TARGET...]]]
# Runs each libFuzzer target (built by the `fuzz` preset), or only the TARGETs
# named (config cron proc compose smtp pem chain sink win_text zone), one after another, for SECONDS or until it
# has run EXECUTIONS inputs, whichever ends first; grows its corpus in
# build/fuzz/corpus/<target> from the seeds in fuzz/corpus/<target>, and
# prints the executions of each. A crash
# stops the run; its input is written to build/fuzz/crash-<target>-*: copy it
# into fuzz/corpus/<target>/ and the replay test keeps it as a regression.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
runs_limit=${2:--1}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config cron proc compose smtp pem chain sink win_text zone)
summary=()
for target in "${targets[@]}"; do
  corpus="$root/build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  log="$root/build/fuzz/$target.log"
  limit=""
  [ "$runs_limit" = -1 ] || limit=" or $runs_limit executions"
  echo "fuzz: $target for ${seconds}s$limit"
  started=$SECONDS
  # Abseil keeps every zone it loaded: the zone fuzzer's memory grows with
  # the distinct rules it has tried (about 1.5 GB in 3 million inputs).
  rss=2048
  [ "$target" != zone ] || rss=6144
  if ! "$root/build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" \
      -runs="$runs_limit" -timeout=10 -rss_limit_mb="$rss" -print_final_stats=1 \
      -artifact_prefix="$root/build/fuzz/crash-$target-" \
      "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz: $target FAILED; see $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$target: $runs executions in $((SECONDS - started))s, corpus $(ls "$corpus" | wc -l) inputs, no crash")
done
printf 'fuzz: %s\n' "${summary[@]}"
