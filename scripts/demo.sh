#!/usr/bin/env bash
# The demo behind `./dev run`: runs the agent in the foreground with its base
# directory in .run/ (git-ignored), seeded from examples/config.yaml, and a
# local monitor-sink receiving its reports over mutual TLS with development
# certificates. Ctrl+C stops both.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/default"
run_dir="$root/.run"

mkdir -p "$run_dir"
[ -f "$run_dir/config.yaml" ] || cp "$root/examples/config.yaml" "$run_dir/config.yaml"

sink="$build/tools/monitor-sink/monitor-sink"
if [ -x "$sink" ]; then
  if [ ! -f "$run_dir/certs/ca.pem" ]; then
    "$root/scripts/gen-dev-certs.sh" "$run_dir/certs" >/dev/null || exit 1
  fi
  "$sink" --listen 127.0.0.1:50051 --ca "$run_dir/certs/ca.pem" \
    --cert "$run_dir/certs/server.pem" --key "$run_dir/certs/server-key.pem" \
    >"$run_dir/reports.jsonl" 2>"$run_dir/sink.log" &
  sink_pid=$!
  trap 'kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null
        echo "demo: monitor-sink received $(wc -l <"$run_dir/reports.jsonl") reports: .run/reports.jsonl"' EXIT
  echo "demo: monitor-sink listens on 127.0.0.1:50051; its reports go to .run/reports.jsonl"
fi
echo "demo: base directory .run/ (config.yaml, logs/app.log); Ctrl+C stops the agent"
cd "$run_dir"
TOLMIR_MONITOR_CLIENT_PATH="$run_dir" "$build/src/monitor-client"
