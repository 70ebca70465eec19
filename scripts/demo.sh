#!/usr/bin/env bash
# The demo behind `./dev run`: the agent in the foreground with its base
# directory in .run/ (git-ignored), seeded from examples/config.yaml; a local
# monitor-sink receiving its reports over mutual TLS with development
# certificates, also serving Prometheus metrics on 127.0.0.1:9464; and local
# endpoints for its checks. The receiver prints a line per report to the
# terminal (the JSON lines go to .run/reports.jsonl) beside the agent's log.
# Ctrl+C stops everything the script started.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=demo
. "$root/scripts/ports.sh"
build="$root/build/default"
run_dir="$root/.run"

mkdir -p "$run_dir"
[ -f "$run_dir/config.yaml" ] || cp "$root/examples/config.yaml" "$run_dir/config.yaml"
if [ ! -f "$run_dir/certs/ca.pem" ]; then
  "$root/scripts/gen-dev-certs.sh" "$run_dir/certs" >/dev/null || exit 1
fi
# A certificate for the local HTTPS endpoint that expires in 3 days, inside
# the 7-day warning period: the certificate check reports it. Made afresh.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -addext basicConstraints=critical,CA:FALSE \
  -keyout "$run_dir/endpoint-key.pem" -out "$run_dir/endpoint.pem" 2>/dev/null || exit 1

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  echo
  echo "demo: stopped. The agent's log: .run/logs/app.log;" \
       "the $(wc -l <"$run_dir/reports.jsonl") reports received: .run/reports.jsonl"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 "$root/scripts/demo_endpoints.py" 18080 18443 \
  "$run_dir/endpoint.pem" "$run_dir/endpoint-key.pem" &
pids+=($!)
"$build/tools/monitor-sink/monitor-sink" --listen 127.0.0.1:50051 --summary \
  --ca "$run_dir/certs/ca.pem" --cert "$run_dir/certs/server.pem" \
  --key "$run_dir/certs/server-key.pem" --prometheus-listen 127.0.0.1:9464 \
  >"$run_dir/reports.jsonl" &
pids+=($!)

# The agent's first passes run at once: let the peers listen first.
for port in 18080 18443 50051 9464; do wait_for_port "$port"; done

echo "demo: endpoints on 127.0.0.1:18080 (http) and :18443 (https); monitor-sink on 127.0.0.1:50051"
echo "demo: Prometheus metrics on http://127.0.0.1:9464/metrics (examples/prometheus/prometheus.yml scrapes them)"
echo "demo: base directory .run/ (config.yaml, logs/app.log); Ctrl+C stops everything"
cd "$run_dir"
TOLMIR_MONITOR_CLIENT_PATH="$run_dir" "$build/src/monitor-client" &
pids+=($!)
wait "${pids[-1]}"
