#!/usr/bin/env bash
# The agent's footprint beside two agents operators pick instead, all running
# side by side over the same window on this machine, so that whatever else
# loads it hits every program alike:
#
#   monitor-client            default metric schedules, pushing to a local
#                             monitor-sink over mutual TLS, no checks
#   vs                        (--vs PATH) a second monitor-client executable,
#                             configured the same: a baseline beside a variant
#   send stubbed              the same agent built with the preset bench-stub
#                             (its metric samplers skip the server call), when
#                             that build exists: the cost of a firing without
#                             the gRPC call
#   monitor-client + checks   the agent with three HTTP checks of loopback
#                             endpoints (scripts/demo_endpoints.py)
#   collectd                  cpu, memory, swap, load, disk, df, interface
#                             at Interval 3, CSV output
#   node_exporter             the equivalent collectors, scraped every 3 s
#
# Each program runs in a cgroup of its own where the machine allows one
# (cgroup v2, or v1's cpuacct; needs root): its CPU is the cgroup's usage in
# nanoseconds, every thread included. Without cgroups it is the process's
# user + system time from /proc/PID/stat (10 ms steps, ended threads
# included). For each: CPU in the first 5 s (start-up), CPU over the window
# (from WARMUP s after the last start, for SECONDS), the agents' cost per
# firing (CPU / firings of their schedules in the window, counted with
# cron-next; the reports the receiver got are shown beside it), and at the
# end VmRSS with its anonymous part, PSS (from /proc/PID/smaps_rollup; a
# library shared with other processes counts in part), threads and shared
# libraries. Prints Markdown tables, the ratios against collectd and
# node_exporter, and with --vs the ratios of the agent to the other one.
#
# usage: bench/footprint.sh [--seconds N] [--warmup N] [--vs PATH]
#                           [--agent PATH] [--stub PATH | --no-stub]
#                           [--no-checks] [--no-peers] [SECONDS]
#   --seconds N   the measured window (default 240)
#   --warmup N    seconds after the last start before the window (default 10)
#   --agent PATH  the agent measured (default build/default/src/monitor-client)
#   --vs PATH     another monitor-client executable run beside it (also the
#                 environment variable FOOTPRINT_VS); ratios are agent / vs
#   --stub PATH   the send-stubbed agent (default build/bench-stub/src/
#                 monitor-client when built: cmake --preset bench-stub &&
#                 cmake --build --preset bench-stub)
#   --no-checks   leave out the agent with HTTP checks
#   --no-peers    leave out collectd and node_exporter
# Run by ./dev bench with the defaults.
#
# The two peers come from Debian (collectd-core, prometheus-node-exporter)
# and are installed here rather than by scripts/bootstrap.sh, because only
# this benchmark needs them; that takes root (or sudo). Their services are
# kept from starting (policy-rc.d), and this script runs every program in
# the foreground from a temporary directory and stops it by pid.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=footprint
. "$root/scripts/ports.sh"
build="$root/build/default"

usage() {
  sed -n '/^# usage:/,/^# Run by/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
duration=240
warmup=10
agent="$build/src/monitor-client"
vs=${FOOTPRINT_VS:-}
stub="$root/build/bench-stub/src/monitor-client"
stub_given=0
with_checks=1
with_peers=1
number() { case "$1" in '' | *[!0-9]*) usage ;; esac; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) number "${2:-}"; duration=$2; shift 2 ;;
    --warmup) number "${2:-}"; warmup=$2; shift 2 ;;
    --agent) agent=${2:?}; shift 2 ;;
    --vs) vs=${2:?}; shift 2 ;;
    --stub) stub=${2:?}; stub_given=1; shift 2 ;;
    --no-stub) stub=; shift ;;
    --no-checks) with_checks=0; shift ;;
    --no-peers) with_peers=0; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) number "$1"; duration=$1; shift ;;
  esac
done
[ "$duration" -gt 0 ] || usage
startup_window=5
sink="$build/tools/monitor-sink/monitor-sink"
cron_next="$build/tools/cron-next/cron-next"
for exe in "$agent" "$sink" "$cron_next" ${vs:+"$vs"}; do
  [ -x "$exe" ] || { echo "footprint: $exe is not built (./dev build)" >&2; exit 1; }
done
if [ -n "$stub" ] && [ ! -x "$stub" ]; then
  if [ "$stub_given" = 1 ]; then
    echo "footprint: $stub is not an executable" >&2
    exit 1
  fi
  echo "footprint: no send-stubbed agent (cmake --preset bench-stub &&" \
       "cmake --build --preset bench-stub); measuring without it" >&2
  stub=
fi
sink_port=19151
http_port=19180
https_port=19443
exporter_port=19100
hz=$(getconf CLK_TCK)

# The peers' running processes (a process name holds at most 15 characters).
peer_pids() { pgrep -x collectd || true; pgrep -x prometheus-node || true; }
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# --- the peers --------------------------------------------------------------
collectd=/usr/sbin/collectd
exporter=/usr/bin/prometheus-node-exporter
install_peers() {
  [ -x "$collectd" ] && [ -x "$exporter" ] && return 0
  echo "footprint: installing collectd-core and prometheus-node-exporter (apt-get)" >&2
  local policy=/usr/sbin/policy-rc.d own_policy=0 before after pid
  # Nothing the packages bring may start as a service. Debian asks
  # policy-rc.d before starting one; 101 means "not allowed".
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
    own_policy=1
  fi
  before=$(peer_pids)
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends collectd-core prometheus-node-exporter >&2 || {
    [ "$own_policy" = 1 ] && as_root rm -f "$policy"
    echo "footprint: apt-get install failed" >&2
    exit 1
  }
  [ "$own_policy" = 1 ] && as_root rm -f "$policy"
  # Should a service have started regardless (a host whose init ignores
  # policy-rc.d), stop exactly those processes that the install started.
  after=$(peer_pids)
  for pid in $after; do
    case " $(echo $before) " in *" $pid "*) continue ;; esac
    echo "footprint: stopping pid $pid, started by the package install" >&2
    as_root kill "$pid" || true
  done
}
[ "$with_peers" = 1 ] && install_peers

# --- cgroups ----------------------------------------------------------------
# cg_kind: v2 (cpu.stat usage_usec), v1 (cpuacct.usage, ns) or none.
cg_kind=none
cg_base=
cg_why=
if [ "$(id -u)" != 0 ]; then
  cg_why="not root"
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cg_base=/sys/fs/cgroup/monitor-footprint.$$
  mkdir "$cg_base" 2>/dev/null && cg_kind=v2 || cg_why="cannot make a cgroup under /sys/fs/cgroup"
elif [ -f /sys/fs/cgroup/cpuacct/cpuacct.usage ]; then
  cg_base=/sys/fs/cgroup/cpuacct/monitor-footprint.$$
  mkdir "$cg_base" 2>/dev/null && cg_kind=v1 || cg_why="cannot make a cgroup under /sys/fs/cgroup/cpuacct"
else
  cg_why="neither cgroup v2 nor v1's cpuacct is mounted at /sys/fs/cgroup"
fi
[ "$cg_kind" = none ] && cg_base=

# --- bookkeeping ------------------------------------------------------------
tmp=$(mktemp -d)
pids=()      # everything started, stopped at the end
names=()     # the measured programs, in start order
declare -A pid_of cg_of started_at kind_of sysno_of
stop_all() {
  local pid dir
  rm -f "$tmp/scraping"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$cg_base" ] && [ -d "$cg_base" ]; then
    for dir in "$cg_base"/*/; do
      [ -d "$dir" ] || continue
      for _ in 1 2 3 4 5; do rmdir "$dir" 2>/dev/null && break; sleep 0.2; done
    done
    rmdir "$cg_base" 2>/dev/null || echo "footprint: could not remove $cg_base" >&2
  fi
}
trap 'stop_all; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "footprint: port $1 is taken; stop what listens there" >&2
    exit 1
  fi
}
for port in $sink_port $http_port $https_port $exporter_port; do port_free "$port"; done

now() { date +%s.%N; }

# launch NAME KIND DIR COMMAND...: starts a measured program in DIR, in a
# cgroup of its own when there are cgroups. KIND is agent, agent-checks,
# stub or peer.
launch() {
  local name=$1 kind=$2 dir=$3 cg="" slot
  shift 3
  slot=${#names[@]}
  if [ -n "$cg_base" ]; then
    cg="$cg_base/p$slot"
    mkdir "$cg"
  fi
  (
    [ -z "$cg" ] || echo "$BASHPID" >"$cg/cgroup.procs"
    cd "$dir"
    exec "$@"
  ) &
  pids+=($!)
  names+=("$name")
  pid_of[$name]=$!
  cg_of[$name]=$cg
  kind_of[$name]=$kind
  started_at[$name]=$(now)
}

# CPU of a measured program so far, in microseconds.
cpu_us() {
  local name=$1 cg=${cg_of[$1]}
  case "$cg_kind" in
    v2) awk '$1 == "usage_usec" { print $2 }' "$cg/cpu.stat" ;;
    v1) awk '{ printf "%.0f\n", $1 / 1000 }' "$cg/cpuacct.usage" ;;
    *) awk -v hz="$hz" '{ printf "%.0f\n", ($14 + $15) * 1000000 / hz }' "/proc/${pid_of[$name]}/stat" ;;
  esac
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
rollup_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
shared_libs() { awk '$6 ~ /\.so/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l; }
alive() {
  kill -0 "${pid_of[$1]}" 2>/dev/null || { echo "footprint: $1 ended early" >&2; exit 1; }
}
# sleep_until EPOCH: sleeps until that time (fractional seconds).
sleep_until() {
  local left
  left=$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; printf "%.3f", (d > 0) ? d : 0 }')
  sleep "$left"
}

# --- the agents -------------------------------------------------------------
"$root/scripts/gen-dev-certs.sh" "$tmp/certs" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/endpoint-key.pem" -out "$tmp/endpoint.pem" 2>/dev/null

# agent_base DIR SYSNO CHECKS: a base directory whose configuration pushes to
# the local receiver on the default schedules, with the checks given as YAML.
agent_base() {
  mkdir -p "$1"
  cp -r "$tmp/certs" "$1/certs"
  cat >"$1/config.yaml" <<EOF
monitor:
  sys-no: "$2"
  os-check-enabled: true
  push:
    enabled: true
    type: server
    server-addr: 127.0.0.1:$sink_port
$3
EOF
}

"$sink" --listen "127.0.0.1:$sink_port" --ca "$tmp/certs/ca.pem" \
  --cert "$tmp/certs/server.pem" --key "$tmp/certs/server-key.pem" >"$tmp/reports.jsonl" 2>"$tmp/sink.err" &
pids+=($!)
if [ "$with_checks" = 1 ]; then
  /usr/bin/python3 "$root/scripts/demo_endpoints.py" "$http_port" "$https_port" \
    "$tmp/endpoint.pem" "$tmp/endpoint-key.pem" &
  pids+=($!)
  wait_for_port "$http_port"
fi
wait_for_port "$sink_port"

# start_agent NAME KIND SYSNO EXECUTABLE [CHECKS]
start_agent() {
  local dir="$tmp/agent-$3"
  agent_base "$dir" "$3" "${5:-}"
  sysno_of[$1]=$3
  launch "$1" "$2" "$dir" env TOLMIR_MONITOR_CLIENT_PATH="$dir" "$4" >"$dir/stdout.log" 2>&1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "footprint: ${duration} s window after ${warmup} s of warm-up, all side by side;" \
     "cgroups: $cg_kind${cg_why:+ ($cg_why)}; load before: $load_before" >&2
start_agent "monitor-client" agent bench-agent "$agent"
[ -n "$vs" ] && start_agent "vs" agent bench-vs "$vs"
[ -n "$stub" ] && start_agent "send stubbed" stub bench-stub "$stub"
[ "$with_checks" = 1 ] && start_agent "monitor-client, 3 HTTP checks" agent-checks bench-checks "$agent" "  checks:
    - {name: one, no: \"001\", uri: \"http://127.0.0.1:$http_port/ok\", response: ok}
    - {name: two, no: \"002\", uri: \"http://127.0.0.1:$http_port/ok\"}
    - {name: three, no: \"003\", uri: \"http://127.0.0.1:$http_port/ok\"}"

# --- the peers, at the same time ----------------------------------------------
if [ "$with_peers" = 1 ]; then
  mkdir -p "$tmp/collectd/csv"
  cat >"$tmp/collectd/collectd.conf" <<EOF
BaseDir "$tmp/collectd"
PIDFile "$tmp/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 3
LoadPlugin cpu
LoadPlugin memory
LoadPlugin swap
LoadPlugin load
LoadPlugin disk
LoadPlugin df
LoadPlugin interface
LoadPlugin csv
<Plugin csv>
  DataDir "$tmp/collectd/csv"
</Plugin>
EOF
  launch collectd peer "$tmp/collectd" "$collectd" -f -C "$tmp/collectd/collectd.conf" >"$tmp/collectd/out.log" 2>&1
  launch node_exporter peer "$tmp" "$exporter" --web.listen-address="127.0.0.1:$exporter_port" \
    --collector.disable-defaults --collector.cpu --collector.meminfo \
    --collector.loadavg --collector.diskstats --collector.filesystem \
    --collector.netdev >"$tmp/exporter.log" 2>&1
  wait_for_port "$exporter_port"
  touch "$tmp/scraping"
  (while [ -e "$tmp/scraping" ]; do
    curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics" || true
    sleep 3
  done) &
  pids+=($!)
fi

# --- the measurement ----------------------------------------------------------
declare -A startup_us cpu0 cpu1 reports0 reports1
reports_of() {  # reports the receiver holds from one sys-no
  grep -c "\"sysNo\":\"$1\"" "$tmp/reports.jsonl" || true
}
last_start=0
for name in "${names[@]}"; do
  sleep_until "$(awk -v s="${started_at[$name]}" -v w="$startup_window" 'BEGIN { printf "%.3f", s + w }')"
  alive "$name"
  startup_us[$name]=$(cpu_us "$name")
  last_start=${started_at[$name]}
done
sleep_until "$(awk -v s="$last_start" -v w="$warmup" 'BEGIN { printf "%.3f", s + w }')"
t0=$(now)
for name in "${names[@]}"; do
  alive "$name"
  cpu0[$name]=$(cpu_us "$name")
  [ -n "${sysno_of[$name]:-}" ] && reports0[$name]=$(reports_of "${sysno_of[$name]}")
done
sleep_until "$(awk -v s="$t0" -v d="$duration" 'BEGIN { printf "%.3f", s + d }')"
t1=$(now)
rows=()
for name in "${names[@]}"; do
  alive "$name"
  cpu1[$name]=$(cpu_us "$name")
done
for name in "${names[@]}"; do
  pid=${pid_of[$name]}
  firings=0 reports=-
  if [ -n "${sysno_of[$name]:-}" ]; then
    reports=$(($(reports_of "${sysno_of[$name]}") - ${reports0[$name]}))
  fi
  case "${kind_of[$name]}" in
    agent | stub | agent-checks)
      # The default metric schedules (and, with checks, the HTTP and
      # certificate passes) of the configurations above.
      exprs=("*/3 * * * * *" "*/5 * * * * *" "*/5 * * * * *" "*/10 * * * * *" "0 0 * * * *")
      [ "${kind_of[$name]}" = agent-checks ] && exprs+=("*/30 * * * * *" "0 0 9 * * *")
      from=$(date -d "@${t0%.*}" --iso-8601=seconds)
      for e in "${exprs[@]}"; do
        n=$("$cron_next" --from "$from" --count $((duration + 2)) "$e" | date -f - +%s |
              awk -v a="$t0" -v b="$t1" '$1 > a && $1 <= b' | wc -l)
        firings=$((firings + n))
      done
      ;;
  esac
  rows+=("$name|${kind_of[$name]}|${startup_us[$name]}|$((cpu1[$name] - cpu0[$name]))|$firings|$reports|$(status_kb "$pid" VmRSS)|$(status_kb "$pid" RssAnon)|$(rollup_kb "$pid" Pss)|$(rollup_kb "$pid" Pss_Anon)|$(status_kb "$pid" Threads)|$(shared_libs "$pid")")
done
stop_all
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "footprint: load after: $load_after" >&2

# --- the tables and the ratios --------------------------------------------------
case "$cg_kind" in
  v2) cpu_source="each program's cgroup (v2 cpu.stat)" ;;
  v1) cpu_source="each program's cgroup (v1 cpuacct.usage)" ;;
  *) cpu_source="/proc/PID/stat in ${hz}ths of a second, no cgroups: $cg_why" ;;
esac
echo "Side by side, ${duration} s after ${warmup} s; load $load_before before, $load_after after; CPU from $cpu_source"
[ -n "$vs" ] && echo "monitor-client: $agent; vs: $vs"
[ -n "$stub" ] && echo "send stubbed: $stub"
echo
printf '%s\n' "${rows[@]}" | awk -F'|' -v d="$duration" '
  function mb(kb) { return sprintf("%.1f", kb / 1024) }
  BEGIN {
    print "| program | CPU s/min | µs per firing | firings (reports) | start-up CPU s | VmRSS MB (anon) | PSS MB (anon) | threads | libraries |"
    print "|---|---|---|---|---|---|---|---|---|"
  }
  {
    name = $1; kind[name] = $2; startup = $3 / 1e6; cpu[name] = $4; f[name] = $5
    rss[name] = $7; anon[name] = $8; pss[name] = $9
    per_min[name] = $4 / 1e6 * 60 / d
    per_firing = ($5 > 0) ? sprintf("%.0f", $4 / $5) : "-"
    fired = ($5 > 0) ? sprintf("%d (%s)", $5, $6) : "-"
    printf "| %s | %.4f | %s | %s | %.3f | %s (%s) | %s (%s) | %d | %d |\n", name, per_min[name], per_firing, fired, startup, mb($7), mb($8), mb($9), mb($10), $11, $12
    order[++n] = name
  }
  function ratio(a, b) { return (b > 0) ? sprintf("%.2f", a / b) : "-" }
  function verdict(ok) { return ok ? "met" : "NOT met" }
  END {
    a = "monitor-client"; c = "monitor-client, 3 HTTP checks"; s = "send stubbed"
    print ""
    if ("collectd" in cpu) {
      printf "- CPU, agent / collectd: %s (target <= 0.5: %s)", ratio(per_min[a], per_min["collectd"]), verdict(per_min[a] <= 0.5 * per_min["collectd"])
      if (s in cpu) printf "; send stubbed / collectd: %s", ratio(per_min[s], per_min["collectd"])
      printf "; VmRSS, agent / collectd: %s\n", ratio(rss[a], rss["collectd"])
    }
    if ("node_exporter" in cpu)
      printf "- CPU, agent / node_exporter: %s; VmRSS, agent / node_exporter: %s\n", ratio(per_min[a], per_min["node_exporter"]), ratio(rss[a], rss["node_exporter"])
    if (s in cpu && f[a] > 0 && f[s] > 0)
      printf "- per firing, send stubbed / agent: %s (the server call: %.0f µs of %.0f)\n", ratio(cpu[s] / f[s], cpu[a] / f[a]), cpu[a] / f[a] - cpu[s] / f[s], cpu[a] / f[a]
    if ("vs" in cpu)
      printf "- agent / vs: CPU %s, per firing %s, VmRSS %s, anonymous %s, PSS %s\n", ratio(cpu[a], cpu["vs"]), ratio(cpu[a] / f[a], cpu["vs"] / f["vs"]), ratio(rss[a], rss["vs"]), ratio(anon[a], anon["vs"]), ratio(pss[a], pss["vs"])
    printf "- VmRSS without checks: %.1f MB (target <= 12 MB: %s)", rss[a] / 1024, verdict(rss[a] <= 12 * 1024)
    if (c in rss) printf "; with HTTP checks: %.1f MB (target <= 20 MB: %s)", rss[c] / 1024, verdict(rss[c] <= 20 * 1024)
    print ""
  }'
# Start-up CPU against its target, from the same rows (the first 5 s).
printf '%s\n' "${rows[@]}" | awk -F'|' '$1 == "monitor-client" {
  printf "- start-up CPU of the agent (first 5 s): %.3f s (target <= 0.05 s: %s)\n", $3 / 1e6, ($3 <= 50000) ? "met" : "NOT met" }'
