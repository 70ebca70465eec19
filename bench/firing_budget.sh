#!/usr/bin/env bash
# Where a firing's CPU goes: the agent on its default metric schedules,
# pushing to a local monitor-sink, is profiled with perf (task clock at
# 10 kHz, DWARF call stacks) over SECONDS after a 10 s warm-up, and each
# sample is put to a component by bench/firing_budget.py (the host reading,
# gRPC, TLS, kernel TCP, threads, futexes, malloc, ...). Firings are the
# reports the receiver got in that time. Needs perf (linux-perf) and
# permission to profile the agent (root, or kernel.perf_event_paranoid <= 1).
#
# Sampling costs the agent CPU of its own (about a sixth more per firing at
# 10 kHz here, more for thread creation, since each new thread gets its own
# sampling set up): read the shares, and the µs as measured under perf.
# FIRING_BUDGET_KEEP=DIR keeps perf.data there for another look.
#
# usage: bench/firing_budget.sh [SECONDS [AGENT]]   (default 300, build/default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=firing_budget
build="$root/build/default"
seconds=${1:-300}
agent=${2:-$build/src/monitor-client}
command -v perf >/dev/null || { echo "firing_budget: perf is not installed (linux-perf)" >&2; exit 1; }
. "$root/bench/support/agent_on_sink.sh"
start_agent_on_sink
sleep 10
echo "firing_budget: profiling for $seconds s; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
before=$(wc -l <"$tmp/reports.jsonl")
perf record -q -e cpu-clock -F 10000 --call-graph dwarf,16384 -p "$agent_pid" \
  -o "$tmp/perf.data" -- sleep "$seconds" 2>"$tmp/perf.err" || { cat "$tmp/perf.err" >&2; exit 1; }
firings=$(($(wc -l <"$tmp/reports.jsonl") - before))
echo "firing_budget: $firings firings; load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[ -n "${FIRING_BUDGET_KEEP:-}" ] && cp "$tmp/perf.data" "$FIRING_BUDGET_KEEP/"
perf script -i "$tmp/perf.data" 2>/dev/null | /usr/bin/python3 "$root/bench/firing_budget.py" --firings "$firings"
