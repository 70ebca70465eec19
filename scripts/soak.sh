#!/usr/bin/env bash
# The soak behind `./dev soak [MINUTES]` (default 10; not in CI): two agents
# with the fastest schedules run side by side for MINUTES, and their resident
# memory, threads and open descriptors are sampled every 10 s into a table.
#
#   agent "link": every metric every second to a monitor-sink that refuses
#     every third report; an HTTP check on an endpoint that flaps every 30 s
#     and one that passes; a certificate check every second; notices as
#     server reports.
#   agent "mail": 25 HTTP checks a second on a 2000-byte body (about 50 kB of
#     log a second, so the 10 MiB log rotates every few minutes and backups
#     are compressed), the flapping endpoint and a certificate check every
#     second, notices by mail to a local SMTP server (aiosmtpd, implicit TLS).
#
# Everything runs from a temporary directory and is stopped by pid at the end.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script_name=soak
. "$root/scripts/ports.sh"
build="$root/build/default"
minutes=${1:-10}
work=$(mktemp -d /tmp/monitor-soak.XXXXXX)

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Certificates: the link's development set; a CA and a 127.0.0.1 certificate
# for the SMTP server, trusted by the mail agent through SSL_CERT_FILE; the
# endpoint's certificate, which expires in 3 days (a finding every second).
"$root/scripts/gen-dev-certs.sh" "$work/certs" >/dev/null || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=soak-ca -keyout "$work/mail-ca-key.pem" -out "$work/mail-ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/mail-key.pem" -out "$work/mail.csr" 2>/dev/null
openssl x509 -req -in "$work/mail.csr" -CA "$work/mail-ca.pem" -CAkey "$work/mail-ca-key.pem" \
  -days 2 -extfile <(printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n') \
  -out "$work/mail.pem" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -addext basicConstraints=critical,CA:FALSE \
  -keyout "$work/endpoint-key.pem" -out "$work/endpoint.pem" 2>/dev/null || exit 1

http_port=$(free_port); https_port=$(free_port); sink_port=$(free_port)
/usr/bin/python3 "$root/scripts/demo_endpoints.py" "$http_port" "$https_port" \
  "$work/endpoint.pem" "$work/endpoint-key.pem" &
pids+=($!)
"$build/tools/monitor-sink/monitor-sink" --listen "127.0.0.1:$sink_port" --fail-every 3 \
  --ca "$work/certs/ca.pem" --cert "$work/certs/server.pem" \
  --key "$work/certs/server-key.pem" >"$work/reports.jsonl" 2>"$work/sink.err" &
pids+=($!)
/usr/bin/python3 "$root/tests/support/peers/smtp_server.py" --cert "$work/mail.pem" \
  --key "$work/mail-key.pem" --record "$work/mails.jsonl" >"$work/smtp.out" 2>&1 &
pids+=($!)
for port in "$http_port" "$https_port" "$sink_port"; do wait_for_port "$port"; done
for _ in $(seq 100); do grep -q '^port ' "$work/smtp.out" && break; sleep 0.1; done
smtp_port=$(sed -n 's/^port //p' "$work/smtp.out")
[ -n "$smtp_port" ] || { echo "soak: the SMTP server did not start" >&2; exit 1; }

every="'* * * * * *'"
mkdir -p "$work/link" "$work/mail"
cp -r "$work/certs" "$work/link/certs"
cat >"$work/link/config.yaml" <<YAML
monitor:
  sys-no: soak
  os-check-enabled: true
  push: {enabled: true, type: server, server-addr: "127.0.0.1:$sink_port", interval: 1}
  task:
    check-http-cron: $every
    check-cert-cron: $every
    basic-cron: $every
    memory-cron: $every
    network-cron: $every
    disk-cron: $every
    os-cron: $every
  checks:
    - {name: flap, no: F1, uri: "http://127.0.0.1:$http_port/flap"}
    - {name: ok, no: O1, uri: "http://127.0.0.1:$http_port/ok"}
    - {name: cert, no: C1, type: cert, uri: "https://127.0.0.1:$https_port/ok"}
YAML
{
  cat <<YAML
monitor:
  push:
    enabled: true
    type: email
    interval: 1
    email:
      from: soak@example.com
      host: 127.0.0.1
      port: $smtp_port
      to: ops@example.com
      alarm-subject: 告警
      alarm-content: "{time} {name} 无法访问：{uri}"
      restore-subject: 恢复
      restore-content: "{time} {name} 恢复：{uri}"
      alarm-cert-subject: 证书
      alarm-cert-content: "{name} {expireTime} {alarmInfo}"
  task:
    check-http-cron: $every
    check-cert-cron: $every
  checks:
    - {name: flap, no: F1, uri: "http://127.0.0.1:$http_port/flap"}
    - {name: cert, no: C1, type: cert, uri: "https://127.0.0.1:$https_port/ok"}
YAML
  for i in $(seq 25); do
    echo "    - {name: big$i, no: B$i, uri: \"http://127.0.0.1:$http_port/big\"}"
  done
} >"$work/mail/config.yaml"

TOLMIR_MONITOR_CLIENT_PATH="$work/link" "$build/src/monitor-client" >/dev/null 2>"$work/link.err" &
link_pid=$!
pids+=($link_pid)
SSL_CERT_FILE="$work/mail-ca.pem" TOLMIR_MONITOR_CLIENT_PATH="$work/mail" \
  "$build/src/monitor-client" >/dev/null 2>"$work/mail.err" &
mail_pid=$!
pids+=($mail_pid)

# RSS with its anonymous part: a leak grows the heap (anonymous), while code
# pages (file-backed) grow as paths run for the first time.
sample() {  # rss_kib(anon_kib) threads fds of a pid
  local rss anon threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  [ -n "$rss" ] && rss="$rss($anon)"
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  printf '%s %s %s' "${rss:--}" "${threads:--}" "$fds"
}

echo "soak: $minutes min, sampling every 10 s (RSS in KiB, its anonymous part in brackets)"
printf '| %6s | %15s | %7s | %3s | %15s | %7s | %3s |\n' "t (s)" "link RSS(anon)" "threads" "fds" "mail RSS(anon)" "threads" "fds"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "--------" "-----------------" "---------" "-----" "-----------------" "---------" "-----"
start=$(date +%s)
end=$((start + minutes * 60))
sleep 10  # the first sample after start-up
while :; do
  now=$(date +%s)
  read -r lr lt lf <<<"$(sample $link_pid)"
  read -r mr mt mf <<<"$(sample $mail_pid)"
  printf '| %6d | %15s | %7s | %3s | %15s | %7s | %3s |\n' $((now - start)) "$lr" "$lt" "$lf" "$mr" "$mt" "$mf"
  if [ ! -d "/proc/$link_pid" ] || [ ! -d "/proc/$mail_pid" ]; then
    echo "soak: an agent ended early" >&2
    exit 1
  fi
  [ "$now" -ge "$end" ] && break
  sleep $((10 - ($(date +%s) - now) % 10))
done

reports=$(wc -l <"$work/reports.jsonl")
refused=$(grep -c 'refused by --fail-every' "$work/link/logs/app.log" || true)
mails=$(cat "$work"/mail/logs/* 2>/dev/null | zcat -f | grep -c '发送邮件成功' || true)
mail_failures=$(cat "$work"/mail/logs/* 2>/dev/null | zcat -f | grep -c '发送邮件失败' || true)
passes=$(cat "$work"/mail/logs/* 2>/dev/null | zcat -f | grep -c '验证结束\[cert\]' || true)
backups=$(ls "$work/mail/logs" | grep -c '\.log\.gz$' || true)
echo "soak: reports received $reports, refused $refused; mail agent: $passes" \
     "certificate passes, mails sent $mails, failed $mail_failures, log backups (gzip) $backups"
if [ -n "${SOAK_KEEP:-}" ]; then cp -r "$work" "$SOAK_KEEP"; fi
