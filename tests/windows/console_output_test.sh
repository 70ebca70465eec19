#!/usr/bin/env bash
# The real Windows executables under wine, their standard output and error
# redirected to files: the bytes must be what the agent wrote, UTF-8 with
# lines ended by "\n" alone (the C runtime's text mode would add "\r", and a
# code page conversion would mangle the Chinese). Covers the version line
# (the smoke test of monitor-client.exe), the agent in the foreground (its
# plain lines, the log's copy on standard output, the mail delivery's
# console line on standard error) and monitor-doctor's report.
#
#   console_output_test.sh MONITOR-CLIENT.EXE MONITOR-DOCTOR.EXE
#
# Needs WINEPREFIX and a running wine server (scripts/wine-test.sh).
set -euo pipefail
client=$1
doctor=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
script_name=console_output_test
. "$root/scripts/ports.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-console.XXXXXX")
agent=""
cleanup() {
  if [ -n "$agent" ]; then
    kill "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1" >&2
  shift
  for f in "$@"; do
    echo "--- $f:" >&2
    od -c "$f" | head -40 >&2
  done
  exit 1
}

no_carriage_returns() {
  if grep -q $'\r' "$1"; then fail "a carriage return in $2" "$1"; fi
}

# The version line, exactly.
wine "$client" -v >"$work/version.out"
printf '版本号：0.1.0\n' >"$work/version.want"
cmp -s "$work/version.out" "$work/version.want" ||
  fail "monitor-client.exe -v" "$work/version.out"

# The agent in the foreground: one HTTP check at start against a port where
# nothing listens, its alarm mailed to another such port.
mkdir -p "$work/base"
check_port=$(free_port)
smtp_port=$(free_port)
cat >"$work/base/config.yaml" <<EOF
monitor:
  push:
    enabled: true
    type: email
    email:
      from: monitor@example.com
      host: 127.0.0.1
      port: $smtp_port
      to: ops@example.com
      alarm-subject: 服务告警
      alarm-content: "{name} 无法访问：{uri}"
  task:
    check-http-cron: "0 0 0 1 1 *"
    check-cert-cron: "0 0 0 1 1 *"
  checks:
    - name: 官网
      no: "001"
      uri: http://127.0.0.1:$check_port/
EOF
TOLMIR_MONITOR_CLIENT_PATH=$(winepath -w "$work/base") \
  wine "$client" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
for _ in $(seq 600); do
  grep -q '发送邮件失败' "$work/agent.out" 2>/dev/null && break
  kill -0 "$agent" 2>/dev/null || fail "the agent ended early" "$work/agent.out" "$work/agent.err"
  sleep 0.1
done
grep -q '发送邮件失败' "$work/agent.out" ||
  fail "no failed mail in the agent's output within 60 s" "$work/agent.out" "$work/agent.err"
kill -INT "$agent"
status=0
wait "$agent" || status=$?
agent=""
[ "$status" -eq 1 ] || fail "the agent ended with status $status, not 1" "$work/agent.out"

no_carriage_returns "$work/agent.out" "the agent's standard output"
no_carriage_returns "$work/agent.err" "the agent's standard error"
[ "$(head -n 1 "$work/agent.out")" = "Service started" ] ||
  fail "the first line is not \"Service started\"" "$work/agent.out"
[ "$(tail -n 1 "$work/agent.out")" = "Service stopped" ] ||
  fail "the last line is not \"Service stopped\"" "$work/agent.out"
grep -q $'\tINFO\t.*开始请求\\[官网\\]' "$work/agent.out" ||
  fail "no check line in the log's copy" "$work/agent.out"
# The log's copy on standard output is the log file, byte for byte.
grep -v '^Service st' "$work/agent.out" >"$work/agent.log-lines" || true
cmp -s "$work/agent.log-lines" "$work/base/logs/app.log" ||
  fail "the log lines on standard output differ from logs/app.log" \
    "$work/agent.log-lines" "$work/base/logs/app.log"
grep -q "Dialing Error: connect to 127.0.0.1:$smtp_port: " "$work/agent.err" ||
  fail "no console line of the mail delivery on standard error" "$work/agent.err"

# monitor-doctor's report, as text and as JSON.
base_windows=$(winepath -w "$work/base")
wine "$doctor" --base "$base_windows" >"$work/doctor.out" 2>"$work/doctor.err" || true
no_carriage_returns "$work/doctor.out" "monitor-doctor's report"
grep -Eq '^(ok|warning|error) +config ' "$work/doctor.out" ||
  fail "no config finding in monitor-doctor's report" "$work/doctor.out" "$work/doctor.err"
wine "$doctor" --base "$base_windows" --json >"$work/doctor.json" 2>/dev/null || true
no_carriage_returns "$work/doctor.json" "monitor-doctor's JSON"
/usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' \
  "$work/doctor.json" || fail "monitor-doctor --json is no JSON" "$work/doctor.json"

echo "console output: byte-exact"
