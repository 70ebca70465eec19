#!/usr/bin/env bash
# The agent's footprint beside two agents operators pick instead, measured as
# a user would, one after another for the same time on this machine:
#
#   monitor-client            default metric schedules, pushing to a local
#                             monitor-sink over mutual TLS, no checks
#   monitor-client + checks   the same with three HTTP checks of loopback
#                             endpoints (scripts/demo_endpoints.py)
#   collectd                  cpu, memory, swap, load, disk, df, interface
#                             at Interval 3, CSV output
#   node_exporter             the equivalent collectors, scraped every 3 s
#
# For each: CPU in the first 5 s (start-up), CPU from 5 s after start on
# (given per minute), VmRSS (anonymous + file-backed), threads and shared
# libraries at the end. CPU is the process's own user + system time from
# /proc/PID/stat (all its threads, ended ones included), so the receiver,
# the endpoints and the scraper are not counted. Prints a Markdown table and
# the ratios against the agent's targets.
#
# usage: bench/footprint.sh [SECONDS]    (default 60; run by ./dev bench)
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
duration=${1:-60}
case "$duration" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
warmup=5
agent="$build/src/monitor-client"
sink="$build/tools/monitor-sink/monitor-sink"
for exe in "$agent" "$sink"; do
  [ -x "$exe" ] || { echo "footprint: $exe is not built (./dev build)" >&2; exit 1; }
done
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
install_peers

# --- bookkeeping ------------------------------------------------------------
tmp=$(mktemp -d)
pids=()
stop_all() {
  local pid
  rm -f "$tmp/scraping"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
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

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
shared_libs() { awk '$6 ~ /\.so/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l; }

# measure NAME PID: waits the warm-up and the run, then appends a row.
rows=()
measure() {
  local name=$1 pid=$2 start steady
  sleep "$warmup"
  kill -0 "$pid" 2>/dev/null || { echo "footprint: $name ended early" >&2; exit 1; }
  start=$(cpu_ticks "$pid")
  sleep "$duration"
  kill -0 "$pid" 2>/dev/null || { echo "footprint: $name ended early" >&2; exit 1; }
  steady=$(($(cpu_ticks "$pid") - start))
  rows+=("$name|$start|$steady|$(status_kb "$pid" VmRSS)|$(status_kb "$pid" RssAnon)|$(status_kb "$pid" RssFile)|$(status_kb "$pid" Threads)|$(shared_libs "$pid")")
  echo "footprint: measured $name" >&2
}

# --- monitor-client ---------------------------------------------------------
"$root/scripts/gen-dev-certs.sh" "$tmp/certs" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/endpoint-key.pem" -out "$tmp/endpoint.pem" 2>/dev/null

# agent_base DIR CHECKS: a base directory whose configuration pushes to the
# local receiver on the default schedules, with the checks given as YAML.
agent_base() {
  mkdir -p "$1"
  cp -r "$tmp/certs" "$1/certs"
  cat >"$1/config.yaml" <<EOF
monitor:
  sys-no: "bench-001"
  os-check-enabled: true
  push:
    enabled: true
    type: server
    server-addr: 127.0.0.1:$sink_port
$2
EOF
}
agent_base "$tmp/agent" ""
agent_base "$tmp/agent-checks" "  checks:
    - {name: one, no: \"001\", uri: \"http://127.0.0.1:$http_port/ok\", response: ok}
    - {name: two, no: \"002\", uri: \"http://127.0.0.1:$http_port/ok\"}
    - {name: three, no: \"003\", uri: \"http://127.0.0.1:$http_port/ok\"}"

"$sink" --listen "127.0.0.1:$sink_port" --ca "$tmp/certs/ca.pem" \
  --cert "$tmp/certs/server.pem" --key "$tmp/certs/server-key.pem" >"$tmp/reports.jsonl" &
pids+=($!)
/usr/bin/python3 "$root/scripts/demo_endpoints.py" "$http_port" "$https_port" \
  "$tmp/endpoint.pem" "$tmp/endpoint-key.pem" &
pids+=($!)
wait_for_port "$sink_port"
wait_for_port "$http_port"

run_agent() {
  local name=$1 dir=$2 pid
  (cd "$dir" && TOLMIR_MONITOR_CLIENT_PATH="$dir" exec "$agent" >"$dir/stdout.log" 2>&1) &
  pid=$!
  measure "$name" "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Proof that it pushed: the receiver writes one JSON line per report.
  echo "footprint: the receiver holds $(wc -l <"$tmp/reports.jsonl") reports" >&2
}
echo "footprint: ${duration} s per program after a ${warmup} s warm-up; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
run_agent "monitor-client" "$tmp/agent"
run_agent "monitor-client, 3 HTTP checks" "$tmp/agent-checks"
stop_all

# --- collectd ---------------------------------------------------------------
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
"$collectd" -f -C "$tmp/collectd/collectd.conf" >"$tmp/collectd/out.log" 2>&1 &
pids+=($!)
measure "collectd" "${pids[-1]}"
stop_all

# --- node_exporter ----------------------------------------------------------
"$exporter" --web.listen-address="127.0.0.1:$exporter_port" \
  --collector.disable-defaults --collector.cpu --collector.meminfo \
  --collector.loadavg --collector.diskstats --collector.filesystem \
  --collector.netdev >"$tmp/exporter.log" 2>&1 &
pids+=($!)
exporter_pid=$!
wait_for_port "$exporter_port"
touch "$tmp/scraping"
(while [ -e "$tmp/scraping" ]; do
  curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics" || true
  sleep 3
done) &
pids+=($!)
measure "node_exporter" "$exporter_pid"
stop_all
echo "footprint: load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# --- the table and the ratios -----------------------------------------------
printf '%s\n' "${rows[@]}" | awk -F'|' -v hz="$hz" -v d="$duration" -v w="$warmup" '
  function mb(kb) { return sprintf("%.1f", kb / 1024) }
  BEGIN {
    printf "| %ds after %ds | CPU s/min | start-up CPU s | VmRSS MB (anon + file) | threads | shared libraries |\n", d, w
    print "|---|---|---|---|---|---|"
  }
  {
    steady[$1] = $3 / hz * 60 / d; startup[$1] = $2 / hz; rss[$1] = $4 / 1024
    printf "| %s | %.3f | %.2f | %s (%s + %s) | %d | %d |\n", $1, steady[$1], startup[$1], mb($4), mb($5), mb($6), $7, $8
  }
  function verdict(ok) { return ok ? "met" : "NOT met" }
  END {
    a = "monitor-client"; c = "monitor-client, 3 HTTP checks"
    print ""
    if (steady["collectd"] > 0) {
      r = steady[a] / steady["collectd"]
      printf "- steady CPU, agent / collectd: %.2f (target <= 0.5: %s)\n", r, verdict(r <= 0.5)
    }
    if (steady["node_exporter"] > 0)
      printf "- steady CPU, agent / node_exporter: %.2f\n", steady[a] / steady["node_exporter"]
    printf "- start-up CPU of the agent: %.2f s (target <= 0.05 s: %s; /proc resolution %.2f s)\n", startup[a], verdict(startup[a] <= 0.05), 1 / hz
    printf "- VmRSS without checks: %.1f MB = %.2f x 12 MB (target: %s)\n", rss[a], rss[a] / 12, verdict(rss[a] <= 12)
    printf "- VmRSS with HTTP checks: %.1f MB = %.2f x 20 MB (target: %s)\n", rss[c], rss[c] / 20, verdict(rss[c] <= 20)
    printf "- VmRSS, agent / collectd: %.2f; agent / node_exporter: %.2f\n", rss[a] / rss["collectd"], rss[a] / rss["node_exporter"]
  }'
