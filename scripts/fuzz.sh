#!/usr/bin/env bash
# Runs each libFuzzer target (built by the `fuzz` preset) for SECONDS, one
# after another, growing its corpus in build/fuzz/corpus/<target> from the
# seeds in fuzz/corpus/<target>, and prints the executions of each. A crash
# stops the run; its input is written to build/fuzz/crash-<target>-*: copy it
# into fuzz/corpus/<target>/ and the replay test keeps it as a regression.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
summary=()
for target in config cron proc compose; do
  corpus="$root/build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  log="$root/build/fuzz/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if ! "$root/build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" \
      -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$root/build/fuzz/crash-$target-" \
      "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz: $target FAILED; see $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$target: $runs executions in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs, no crash")
done
printf 'fuzz: %s\n' "${summary[@]}"
