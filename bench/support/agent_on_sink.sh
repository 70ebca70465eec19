# The agent on its default metric schedules, pushing to a local monitor-sink
# over mutual TLS with the development certificates: what the per-firing
# benchmarks (firing_budget.sh, thread_budget.sh) measure. Source it after
# setting `root`, `script_name`, `build` and `agent`; then call
# start_agent_on_sink. It makes `tmp` (removed at exit, after everything it
# started is stopped by pid), `pids`, `agent_pid`, and the receiver's reports
# in "$tmp/reports.jsonl", one line each.
. "$root/scripts/ports.sh"

tmp=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

start_agent_on_sink() {
  local sink="$build/tools/monitor-sink/monitor-sink" exe port
  for exe in "$agent" "$sink"; do
    [ -x "$exe" ] || { echo "$script_name: $exe is not built (./dev build)" >&2; exit 1; }
  done
  "$root/scripts/gen-dev-certs.sh" "$tmp/certs" >/dev/null 2>&1
  port=$(free_port)
  "$sink" --listen "127.0.0.1:$port" --ca "$tmp/certs/ca.pem" --cert "$tmp/certs/server.pem" \
    --key "$tmp/certs/server-key.pem" >"$tmp/reports.jsonl" 2>/dev/null &
  pids+=($!)
  wait_for_port "$port"
  mkdir "$tmp/agent"
  cp -r "$tmp/certs" "$tmp/agent/certs"
  printf 'monitor:\n  sys-no: budget\n  os-check-enabled: true\n  push: {enabled: true, type: server, server-addr: "127.0.0.1:%s"}\n' \
    "$port" >"$tmp/agent/config.yaml"
  (cd "$tmp/agent" && TOLMIR_MONITOR_CLIENT_PATH="$tmp/agent" exec "$agent" >/dev/null 2>&1) &
  agent_pid=$!
  pids+=($agent_pid)
}
