#!/usr/bin/env bash
# Where a firing's CPU goes, by thread, without a profiler: the agent on its
# default metric schedules pushes to a local monitor-sink, and after a 10 s
# warm-up each of its threads' CPU time (the scheduler's nanosecond count in
# /proc/PID/task/TID/schedstat) and context switches are taken over SECONDS.
# Threads of one name are summed (monitor-task: the firings themselves;
# monitor-timer: the timing thread; grpc_global_tim, default-executo: gRPC's
# own upkeep). Firings are the reports the receiver got in that time.
# Linux only (schedstat needs a kernel built with it, as Debian's is).
#
# usage: bench/thread_budget.sh [SECONDS [AGENT]]   (default 120, build/default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=thread_budget
build="$root/build/default"
seconds=${1:-120}
agent=${2:-$build/src/monitor-client}
. "$root/bench/support/agent_on_sink.sh"
start_agent_on_sink
sleep 10
[ -f "/proc/$agent_pid/task/$agent_pid/schedstat" ] ||
  { echo "thread_budget: no schedstat in /proc on this kernel" >&2; exit 1; }

# One line per thread: tid, name, CPU ns, context switches (both kinds).
# A thread that ends between the two readings is missed by the second.
threads() {
  local task
  for task in /proc/"$agent_pid"/task/*; do
    {
      read -r cpu _ <"$task/schedstat"
      printf '%s\t%s\t%s\t%s\n' "${task##*/}" "$(tr -d '\t' <"$task/comm")" "$cpu" \
        "$(awk '/ctxt_switches/ {n += $2} END {print n}' "$task/status")"
    } 2>/dev/null || true
  done
}
echo "thread_budget: $seconds s; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
threads >"$tmp/before"
before=$(wc -l <"$tmp/reports.jsonl")
sleep "$seconds"
threads >"$tmp/after"
firings=$(($(wc -l <"$tmp/reports.jsonl") - before))
echo "thread_budget: $firings firings; load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[ "$firings" -gt 0 ] || { echo "thread_budget: no firing reached the receiver" >&2; exit 1; }

# Threads present at the end count from 0 if they started in the window.
awk -F'\t' -v firings="$firings" -v seconds="$seconds" '
  NR == FNR { cpu0[$1] = $3; sw0[$1] = $4; next }
  {
    n[$2]++; cpu[$2] += $3 - cpu0[$1]; sw[$2] += $4 - sw0[$1]
    total += $3 - cpu0[$1]; switches += $4 - sw0[$1]
  }
  END {
    for (t in n) {
      if (cpu[t] == 0 && sw[t] == 0) continue
      printf "| %s | %d | %.0f | %.0f%% | %.0f |\n", t, n[t], cpu[t] / 1000 / firings,
        total ? 100 * cpu[t] / total : 0, sw[t] * 60 / seconds | "sort -t\"|\" -k4 -rn"
    }
    close("sort -t\"|\" -k4 -rn")
    printf "| all | | %.0f | 100%% | %.0f |\n", total / 1000 / firings, switches * 60 / seconds
  }' "$tmp/before" "$tmp/after" >"$tmp/rows"
echo "| thread | threads | µs per firing | share | switches per minute |"
echo "|---|---|---|---|---|"
cat "$tmp/rows"
