#!/usr/bin/env bash
# The real monitor-client.exe as a Windows service under wine, end to end:
#
#  - `-v` prints the version line;
#  - `install` (from C:\Program Files\monitor-client, a path with a blank)
#    leaves the service's registry state: the quoted image path, own
#    process, automatic start, errors ignored, LocalSystem, the Chinese
#    display name and description, the Environment value, the event-log
#    source;
#  - started through the service control manager (`start`), the agent
#    pushes system, basic, memory, network and disk reports (os "windows",
#    drive "C:") to monitor-sink on Linux over mutual TLS (less what wine
#    keeps from coming: see the reports below), and a certificate check
#    finds a certificate that expires in 3 days and reports it to the
#    server;
#  - stopped and started again with an e-mail configuration, an HTTP check
#    of a failing local endpoint mails its alarm to a local SMTP server
#    (aiosmtpd, implicit TLS, AUTH PLAIN) whose CA is trusted through the
#    machine's ROOT certificate store only: the service sees no
#    SSL_CERT_FILE or SSL_CERT_DIR (scripts/wine-test.sh starts wine
#    without them);
#  - logs\app.log has the log layout, with Windows' offset, and no password;
#  - `stop` ends the service process and `uninstall` removes the service
#    and the event-log source.
#
# Where the files are: wine does not apply the service's Environment value
# to the service process, which therefore takes its working directory as
# the base directory. Under wine 8 that is C:\windows\system32 (as on
# Windows, where the service control manager starts services there), so
# config.yaml, certs\ and logs\ go there, and `install` stores that same
# directory in Environment: the test means the same on Windows.
#
# Wine never reports a service whose process has ended as stopped (it stays
# "stop pending", and a new start works), so `stop` waits out the system's
# stop time-out: the test sets WaitToKillServiceTimeout to 3 s for its run.
#
#   service_test.sh MONITOR-CLIENT.EXE MONITOR-SINK
#
# MONITOR-SINK is the Linux build's (build/default). Needs WINEPREFIX and a
# running wine server (scripts/wine-test.sh).
set -euo pipefail
client=$1
sink=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/tests/windows
script_name=service_test
. "$root/scripts/ports.sh"

fail() {
  echo "FAIL: $1" >&2
  local f
  for f in "${@:2}"; do
    if [ ! -f "$f" ]; then
      echo "--- $f: missing" >&2
    elif [[ "$f" == *.log ]]; then
      # The agent's log: each message once (under wine some repeat a lot).
      echo "--- $f (the last 40 distinct messages):" >&2
      awk -F'\t' '!seen[$4]++' "$f" | tail -n 40 >&2
    else
      echo "--- $f (last 30 lines):" >&2
      tail -n 30 "$f" >&2
    fi
  done
  exit 1
}

[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set: run through scripts/wine-test.sh"
[ -x "$sink" ] || fail "no monitor-sink at $sink: build the Linux tree first (./dev build)"

checks() { /usr/bin/python3 "$here/service_checks.py" "$@"; }
# Wine commands get a bound: a hung one fails the test instead of CI.
w() { timeout 60 wine "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-service.XXXXXX")
drive_c=$WINEPREFIX/drive_c
base=$drive_c/windows/system32
base_win='C:\windows\system32'
install_dir="$drive_c/Program Files/monitor-client"
exe='C:\Program Files\monitor-client\monitor-client.exe'
service_key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\monitor-client'
source_key='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\monitor-client'
control_key='HKLM\SYSTEM\CurrentControlSet\Control'
password='e2e-Secret-7'
pids=()
installed=0
root_key=""

# The Linux pids of this prefix's running service process (wine names the
# process by its Windows path).
service_pids() {
  local d
  for d in /proc/[0-9]*; do
    case "$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")" in
      *'Program Files\monitor-client\monitor-client.exe'*) ;;
      *) continue ;;
    esac
    # (grep without -q reads all: no broken pipe for tr under pipefail)
    tr '\0' '\n' 2>/dev/null <"$d/environ" |
      grep -xF "WINEPREFIX=$WINEPREFIX" >/dev/null && echo "${d#/proc/}"
  done
  return 0
}

service_running() { [ -n "$(service_pids)" ]; }
service_gone() { [ -z "$(service_pids)" ]; }

cleanup() {
  set +e
  if [ "$installed" = 1 ]; then
    w "$exe" stop >/dev/null 2>&1
    w "$exe" uninstall >/dev/null 2>&1
  fi
  # A service process that outlived its stop: ours, found by this prefix.
  for p in $(service_pids); do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  [ -n "$root_key" ] && w reg delete "$root_key" /f >/dev/null 2>&1
  # (a new prefix has no such value)
  w reg delete "$control_key" /v WaitToKillServiceTimeout /f >/dev/null 2>&1
  rm -rf "$base/config.yaml" "$base/certs" "$base/logs" "$install_dir" "$work"
}
trap cleanup EXIT

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s until it
# succeeds; false after SECONDS. WHAT (what is awaited) is for the reader.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

state() { w sc query monitor-client 2>/dev/null | sed -n 's/.*STATE *: *[0-9]* *//p'; }

# Prints the line a verb wrote, and fails unless it is WANT.
verb() {
  local want=$1
  shift
  local out
  out=$(TOLMIR_MONITOR_CLIENT_PATH="$base_win" w "$exe" "$@" 2>&1) || true
  [ "$out" = "$want" ] || fail "monitor-client.exe $*: \"$out\", not \"$want\""
}

# `start`. Right after a stop, wine's service manager now and then answers
# "Internal error." while it is still done with the stopped process: that
# answer is tried again, for up to 10 s; any other must be the success.
start_service() {
  local out
  for _ in $(seq 10); do
    out=$(TOLMIR_MONITOR_CLIENT_PATH="$base_win" w "$exe" start 2>&1) || true
    case "$out" in
      *"Internal error."*) sleep 1 ;;
      *) break ;;
    esac
  done
  [ "$out" = "运行服务成功" ] ||
    fail "monitor-client.exe start: \"$out\", not \"运行服务成功\""
}

# `stop`, and the service process gone (wine leaves the state "stop pending").
stop_service() {
  verb "停止服务成功" stop
  wait_for 30 "the end of the service process" service_gone ||
    fail "the service process is still there 30 s after stop"
}

# --- certificates ----------------------------------------------------------
"$root/scripts/gen-dev-certs.sh" "$work/link" 2>/dev/null
ec() { echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"; }
# The mail server's CA (into the ROOT store) and its certificate.
# shellcheck disable=SC2046
openssl req -x509 $(ec) -days 2 -subj "/CN=monitor-client e2e mail CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/mail-ca-key.pem" -out "$work/mail-ca.pem" 2>/dev/null
# shellcheck disable=SC2046
openssl req -new $(ec) -subj "/CN=127.0.0.1" -keyout "$work/mail-key.pem" \
  -out "$work/mail.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/mail.ext"
openssl x509 -req -in "$work/mail.csr" -days 2 -CA "$work/mail-ca.pem" \
  -CAkey "$work/mail-ca-key.pem" -CAcreateserial -CAserial "$work/mail-ca.srl" \
  -extfile "$work/mail.ext" -out "$work/mail.pem" 2>/dev/null
# The endpoint's certificate for the certificate check: 3 days left (not a
# CA: the check looks at the server's own certificates).
# shellcheck disable=SC2046
openssl req -x509 $(ec) -days 3 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -keyout "$work/expiring-key.pem" -out "$work/expiring.pem" 2>/dev/null

# --- the version line, and the installed copy --------------------------------
printf '版本号：0.1.0\n' >"$work/version.want"
w "$client" -v >"$work/version.out" 2>/dev/null || true
cmp -s "$work/version.out" "$work/version.want" ||
  fail "monitor-client.exe -v printed \"$(cat "$work/version.out")\""
mkdir -p "$install_dir"
cp "$client" "$install_dir/monitor-client.exe"
# The zone database beside it, as the packages ship it (one zone is enough):
# the basic report's schedule below is written in a named zone.
mkdir -p "$install_dir/zoneinfo/Asia"
cp /usr/share/zoneinfo/Asia/Shanghai "$install_dir/zoneinfo/Asia/"

# --- peers on loopback -------------------------------------------------------
sink_port=$(free_port)
"$sink" --listen "127.0.0.1:$sink_port" --ca "$work/link/ca.pem" \
  --cert "$work/link/server.pem" --key "$work/link/server-key.pem" \
  >"$work/sink.out" 2>"$work/sink.err" &
pids+=($!)
http_port=$(free_port)
https_port=$(free_port)
/usr/bin/python3 "$root/scripts/demo_endpoints.py" "$http_port" "$https_port" \
  "$work/expiring.pem" "$work/expiring-key.pem" 2>"$work/endpoints.err" &
pids+=($!)
/usr/bin/python3 "$root/tests/support/peers/smtp_server.py" \
  --cert "$work/mail.pem" --key "$work/mail-key.pem" --record "$work/record" \
  --user monitor@example.com --password "$password" \
  >"$work/smtp.out" 2>"$work/smtp.err" &
pids+=($!)
wait_for_port "$sink_port"
wait_for_port "$http_port"
wait_for_port "$https_port"
wait_for 10 "the SMTP server's port" grep -q '^port ' "$work/smtp.out" ||
  fail "the SMTP server did not start" "$work/smtp.err"
smtp_port=$(sed -n 's/^port //p' "$work/smtp.out")

# --- the machine: the mail CA in the ROOT store, a short stop time-out -------
root_key=$(checks root-reg "$work/mail-ca.pem" "$work/root.reg")
w regedit /S "$(winepath -w "$work/root.reg")"
w reg query "$root_key" /v Blob >/dev/null 2>&1 ||
  fail "the mail CA is not in the ROOT store ($root_key)"
w reg add "$control_key" /v WaitToKillServiceTimeout /t REG_SZ /d 3000 /f >/dev/null

# --- install -----------------------------------------------------------------
rm -rf "$base/config.yaml" "$base/certs" "$base/logs"
mkdir -p "$base/certs"
cp "$work/link/ca.pem" "$work/link/client.pem" "$work/link/client-key.pem" \
  "$base/certs/"
cat >"$base/config.yaml" <<EOF
monitor:
  sys-no: "e2e-windows"
  os-check-enabled: true
  push:
    enabled: true
    type: server
    server-addr: 127.0.0.1:$sink_port
    cert-alarm-day: 7
    email:
      alarm-cert-content: "{time} {name} 的证书 {expireTime} 到期：{alarmInfo}"
  task:
    check-http-cron: "0 0 0 1 1 *"
    check-cert-cron: "*/3 * * * * *"
    basic-cron: "TZ=Asia/Shanghai */2 * * * * *"
    memory-cron: "*/2 * * * * *"
    network-cron: "*/2 * * * * *"
    disk-cron: "*/2 * * * * *"
    os-cron: "0 0 0 1 1 *"
  checks:
    - name: 即将过期的证书
      type: cert
      no: "101"
      uri: https://127.0.0.1:$https_port/ok
EOF

verb "安装服务成功" install
installed=1
w regedit /E "$(winepath -w "$work/service.reg")" "$service_key" 2>/dev/null
w regedit /E "$(winepath -w "$work/eventlog.reg")" "$source_key" 2>/dev/null
[ -f "$work/service.reg" ] || fail "no registry key $service_key after install"
[ -f "$work/eventlog.reg" ] || fail "no event-log source $source_key after install"
checks installed "$work/service.reg" "$work/eventlog.reg" "\"$exe\"" \
  "TOLMIR_MONITOR_CLIENT_PATH=$base_win" || fail "install"

# --- run: reports to the server ----------------------------------------------
# Wine may start an automatic service by itself once it is created.
case "$(state)" in
  RUNNING | START_PENDING) echo "wine started the service by itself after install" ;;
  *) start_service ;;
esac
wait_for 30 "the service process" service_running ||
  fail "no service process within 30 s (state: $(state); a service process
that ends at once, say for want of a configuration, stays \"running\" under
wine)" "$base/logs/app.log"
pid=$(service_pids | head -n 1)
[ "$(readlink "/proc/$pid/cwd")" = "$base" ] ||
  fail "the service works in $(readlink "/proc/$pid/cwd"), not $base"
if tr '\0' '\n' <"/proc/$pid/environ" | grep -E '^SSL_CERT_(FILE|DIR)=' >/dev/null; then
  fail "the service sees SSL_CERT_FILE or SSL_CERT_DIR: start wine without them"
fi
# Wine has no PDH counter "\System\Processor Queue Length" for the load
# averages: the basic report must come all the same, with loads of 0. Now
# and then, on a busy machine, a host reading hangs under wine
# (GlobalMemoryStatusEx once), which the agent bounds: those samples fail or
# come empty. Then the service is restarted once, and must do it all.
reports_ok() { checks reports "$work/sink.out" "$base/logs/app.log" "$from"; }
from=1  # the first log line of the latest start
if ! wait_for 45 "the reports" reports_ok; then
  echo "after 45 s: $(reports_ok); the agent's errors:" >&2
  # (No log at all is possible too: a service process that wine did not
  # start, or started twice. The restart is the cure for that as well.)
  awk -F'\t' '$2 == "ERROR" && !seen[$4]++ {print "  " $4}' \
    "$base/logs/app.log" >&2 2>/dev/null || true
  echo "(wine's host readings hang now and then: restarting the service once)" >&2
  stop_service
  from=$(($(cat "$base/logs/app.log" 2>/dev/null | wc -l) + 1))
  start_service
  wait_for 60 "the reports" reports_ok ||
    fail "$(reports_ok)" "$work/sink.out" "$work/sink.err" \
      "$base/logs/app.log"
fi
reports_ok
grep -q $'\tINFO\tchecks/check_cert.cpp:[0-9]*\t开始验证\\[即将过期的证书\\]' \
  "$base/logs/app.log" || fail "no certificate check in the log" "$base/logs/app.log"

stop_service

# --- run again: an alarm mail --------------------------------------------------
cat >"$base/config.yaml" <<EOF
monitor:
  push:
    enabled: true
    type: email
    email:
      from: monitor@example.com
      password: "$password"
      host: 127.0.0.1
      port: $smtp_port
      to: ops@example.com
      alarm-subject: 服务告警
      alarm-content: "{time} {name} 无法访问：{uri}"
  task:
    check-http-cron: "0 0 0 1 1 *"
    check-cert-cron: "0 0 0 1 1 *"
  checks:
    - name: 故障的服务
      no: "102"
      uri: http://127.0.0.1:$http_port/fail
EOF
start_service
wait_for 60 "the alarm mail" grep -q '^mail' "$work/record" ||
  fail "no alarm mail within 60 s" "$work/record" "$work/smtp.err" "$base/logs/app.log"
checks mail "$work/record" monitor@example.com ops@example.com "$password" ||
  fail "the alarm mail"
wait_for 10 "the mail's log line" grep -q '发送邮件成功' "$base/logs/app.log" ||
  fail "no \"发送邮件成功\" in the log" "$base/logs/app.log"

stop_service

# --- the log -------------------------------------------------------------------
# The service's zone is wine's, derived from the TZ this runs under.
offset=$(date +%z)
[ "$offset" = "+0000" ] && offset=Z
checks log "$base/logs/app.log" "$offset" "$password" || fail "logs\\app.log" \
  "$base/logs/app.log"

# --- uninstall -----------------------------------------------------------------
verb "卸载服务成功" uninstall
installed=0
gone() {
  rm -f "$work/gone.reg"
  w regedit /E "$(winepath -w "$work/gone.reg")" "$1" >/dev/null 2>&1
  [ ! -f "$work/gone.reg" ]
}
wait_for 10 "the service's removal" gone "$service_key" ||
  fail "the service's key is still there after uninstall"
gone "$source_key" || fail "the event-log source is still there after uninstall"

echo "service end to end: install, reports, alarm mail, log, stop, uninstall"
