#!/usr/bin/env bash
# The Windows packages under wine, made afresh from a Windows build tree by
# scripts/package-windows.sh:
#
# - the zip unpacks to monitor-client\ with the executables, README.txt,
#   config.example.yaml (which the agent's own loader accepts, as
#   monitor-doctor shows) and the licence notices, and monitor-client.exe -v
#   runs from it;
# - "monitor-client.exe install", run from C:\Program Files\monitor-client
#   with the base directory set, gives the reference registry state: the
#   service key and the event-log source key, read back as UTF-16 (wine reg
#   shows non-ASCII text as "?");
# - "msiexec /i ... /qn" installs to the same folder, leaves the same two
#   keys value for value (display name and description in Chinese, the
#   quoted command line, the Environment value), and narrows the folder's
#   permissions (wine's icacls does nothing: a stand-in that records its
#   command line takes its place);
# - an MSI of a higher version installed over it leaves the service
#   registered as before and stopped when it was stopped; the service
#   running before the next one is running after it, from the newly
#   installed executable;
# - "msiexec /x ... /qn" stops and removes the service, the event-log source,
#   the installed files and the folder, and the product's registration;
# - "msiexec /i ... /qn SERVER_ADDR=... SYS_NO=... CERTS_DIR=... START=1"
#   copies the certificates, writes config.yaml and starts the service,
#   whose report reaches monitor-sink (of the Linux build), and the doctor
#   finds it all sound; a refused
#   value fails the installation; an existing config.yaml is kept unless
#   CONFIG_FILE names one (then kept as config.yaml.bak); an uninstall
#   leaves both and the certificates.
#
# One wine prefix of its own, with its own wine server, removed afterwards;
# every wine call has a time limit.
#
#   package_test.sh BUILD-DIR RECORD-COMMAND-LINE.EXE MONITOR-SINK
set -euo pipefail
build=$1
recorder=$2
sink=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-packages.XXXXXX")
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
server=0
cleanup() {
  if [ "$server" = 1 ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1" >&2
  shift
  for f in "$@"; do
    echo "--- $f:" >&2
    head -c 4000 "$f" >&2
    echo >&2
  done
  exit 1
}

# Every wine program gets at most this long; a hang fails the test.
w() { timeout 120 wine "$@"; }

key_service='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\monitor-client'
key_source='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\monitor-client'
dir_windows='C:\Program Files\monitor-client'
dir=$WINEPREFIX/drive_c/Program\ Files/monitor-client

# A key's values as UTF-8 lines, sorted, one per value (regedit's
# continuation lines joined); fails when the key is missing. ImagePath is
# shown as text whatever its type: wine's service manager stores it as
# REG_SZ, Windows' (and so the MSI, which writes it as Windows does) as
# REG_EXPAND_SZ.
export_key() { # export_key KEY OUT
  rm -f "$work/export.reg"
  w regedit /E "$work/export.reg" "$1" >/dev/null 2>&1 || true
  [ -s "$work/export.reg" ] || return 1
  python3 - "$work/export.reg" >"$2" <<'PY'
import re, sys

text = open(sys.argv[1], encoding="utf-16").read().replace("\r", "")
text = re.sub(r"\\\n *", "", text)
values = []
for line in text.split("\n"):
    m = re.match(r'"ImagePath"=hex\(2\):(.*)', line)
    if m:
        data = bytes(int(b, 16) for b in m.group(1).split(","))
        path = data.decode("utf-16-le").rstrip("\0")
        line = '"ImagePath"="%s"' % path.replace("\\", "\\\\").replace('"', '\\"')
    if line.startswith('"'):
        values.append(line)
print("\n".join(sorted(values)))
PY
}

# Waits up to 30 s until the service is not running (wine may start an
# automatic service by itself as soon as it is created).
wait_not_running() {
  for _ in $(seq 150); do
    w sc query monitor-client 2>/dev/null | grep -q 'RUNNING\|PENDING' || return 0
    sleep 0.2
  done
  fail "the service is still running after 30 s"
}

mkdir -p "$work/out"
"$root/scripts/package-windows.sh" "$build" "$work/out" >"$work/package.log" 2>&1 ||
  fail "scripts/package-windows.sh" "$work/package.log"
zip=$(ls "$work/out/"*.zip)
msi=$(ls "$work/out/"*.msi)
base_msi=$msi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# Two higher versions of the same build to upgrade to, one after the other.
IFS=. read -r major minor patch <<<"$version"
upgrades=()
for n in 1 2; do
  v=$major.$minor.$((patch + n))
  mkdir -p "$work/out-$v"
  MONITOR_PACKAGE_VERSION=$v "$root/scripts/package-windows.sh" "$build" "$work/out-$v" \
    >"$work/package.log" 2>&1 || fail "scripts/package-windows.sh for $v" "$work/package.log"
  upgrades+=("$(ls "$work/out-$v/"*.msi)")
done

mkdir -p "$WINEPREFIX"
wineserver -p
server=1
w cmd.exe /c exit >/dev/null 2>&1

# --- The zip.
mkdir "$work/unzipped"
python3 -m zipfile -e "$zip" "$work/unzipped"
(cd "$work/unzipped" && find . -type f | sort) >"$work/zip.files"
for f in monitor-client.exe monitor-doctor.exe cron-next.exe README.txt config.example.yaml \
  licenses/monitor-client-copyright licenses/mingw-w64-runtime-copyright \
  licenses/gcc-runtime-copyright; do
  grep -qx "./monitor-client/$f" "$work/zip.files" || fail "no $f in the zip" "$work/zip.files"
done
# One notice per library the executables link, whichever prefix built them.
for lib in openssl curl grpc protobuf abseil re2 c-ares libyaml spdlog fmtlib zlib; do
  grep -q "^./monitor-client/licenses/$lib" "$work/zip.files" ||
    fail "no licence notice of $lib in the zip" "$work/zip.files"
done
unzipped=$work/unzipped/monitor-client
w "$unzipped/monitor-client.exe" -v >"$work/version.out" 2>"$work/version.err" ||
  fail "monitor-client.exe -v from the zip" "$work/version.out" "$work/version.err"
printf '版本号：%s\n' "$version" >"$work/version.want"
cmp -s "$work/version.out" "$work/version.want" ||
  fail "monitor-client.exe -v from the zip printed something else" "$work/version.out"
# The example configuration, as the agent's loader reads it.
mkdir "$work/base"
cp "$unzipped/config.example.yaml" "$work/base/config.yaml"
w "$unzipped/monitor-doctor.exe" --base "$(winepath -w "$work/base")" \
  >"$work/doctor.out" 2>&1 || true
grep -Eq '^ok +config ' "$work/doctor.out" ||
  fail "monitor-doctor does not find the example configuration sound" "$work/doctor.out"

# Named zones from the zone database beside the executables, with no TZDIR:
# 09:00 in Shanghai is 01:00 UTC.
grep -qx './monitor-client/zoneinfo/Asia/Shanghai' "$work/zip.files" ||
  fail "no zoneinfo/Asia/Shanghai in the zip" "$work/zip.files"
grep -qx './monitor-client/licenses/tzdata-copyright' "$work/zip.files" ||
  fail "no licence notice of tzdata in the zip" "$work/zip.files"
env -u TZDIR timeout 120 wine "$unzipped/cron-next.exe" --from 2024-07-28T00:00:00Z \
  --count 2 'TZ=Asia/Shanghai 0 0 9 * * *' >"$work/cron-next.out" 2>&1 ||
  fail "cron-next.exe from the zip with a named zone" "$work/cron-next.out"
grep -q '2024-07-28T09:00:00+08:00' "$work/cron-next.out" &&
  grep -q '2024-07-29T09:00:00+08:00' "$work/cron-next.out" ||
  fail "cron-next.exe from the zip: not 09:00 in Shanghai (01:00 UTC)" "$work/cron-next.out"
# The agent's own loader and scheduler parser, as the doctor runs them from
# the zip: a job written with a named zone is accepted and has its times.
sed -i 's/\r$//' "$work/base/config.yaml"
python3 - "$work/base/config.yaml" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
text, n = re.subn(r"(?m)^(\s*)check-cert-cron:.*$",
                  r'\1check-cert-cron: "TZ=Asia/Shanghai 0 0 9 * * *"', text)
if n != 1:
    sys.exit("no check-cert-cron line in the example configuration")
open(path, "w", encoding="utf-8").write(text)
PY
env -u TZDIR timeout 120 wine "$unzipped/monitor-doctor.exe" --base "$(winepath -w "$work/base")" \
  >"$work/doctor-zone.out" 2>&1 || true
grep -Eq '^ok +schedule +check-cert-cron "TZ=Asia/Shanghai 0 0 9 \* \* \*": next [0-9-]+T09:00:00\+08:00' \
  "$work/doctor-zone.out" ||
  fail "monitor-doctor from the zip does not accept a schedule in a named zone" "$work/doctor-zone.out"

# --- The reference: the install verb, from where the MSI puts the executable,
# with the base directory the MSI gives the service.
mkdir -p "$dir"
cp "$unzipped/monitor-client.exe" "$dir/"
TOLMIR_MONITOR_CLIENT_PATH="$dir_windows\\" w "$dir/monitor-client.exe" install \
  >"$work/install.out" 2>&1 || true
grep -q '^安装服务成功$' "$work/install.out" || fail "the install verb" "$work/install.out"
export_key "$key_service" "$work/verb.service" || fail "no service key after the install verb"
export_key "$key_source" "$work/verb.source" || fail "no event-log source after the install verb"
wait_not_running
w "$dir/monitor-client.exe" uninstall >"$work/uninstall.out" 2>&1 || true
grep -q '^卸载服务成功$' "$work/uninstall.out" || fail "the uninstall verb" "$work/uninstall.out"
rm -rf "$dir"
for key in "$key_service" "$key_source"; do
  ! export_key "$key" "$work/left" || fail "$key left by the uninstall verb" "$work/left"
done

# What the reference must hold, so that a comparison of two empty exports
# cannot pass.
grep -qx '"DisplayName"="监控客户端"' "$work/verb.service" ||
  fail "the install verb's display name" "$work/verb.service"
grep -qx '"ImagePath"="\\"C:\\\\Program Files\\\\monitor-client\\\\monitor-client.exe\\""' \
  "$work/verb.service" || fail "the install verb's command line" "$work/verb.service"
grep -q '^"Environment"=hex(7):54,00,4f,00' "$work/verb.service" ||
  fail "the install verb's Environment value" "$work/verb.service"
grep -qx '"TypesSupported"=dword:00000007' "$work/verb.source" ||
  fail "the install verb's event-log source" "$work/verb.source"

# --- The MSI.
system32=$WINEPREFIX/drive_c/windows/system32
cp "$recorder" "$system32/icacls.exe"
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;icacls.exe=n" \
  w msiexec /i "$(winepath -w "$msi")" /qn /l*v "$(winepath -w "$work/install.log")" \
  >"$work/msiexec.out" 2>&1 || fail "msiexec /i" "$work/msiexec.out" "$work/install.log"
export_key "$key_service" "$work/msi.service" || fail "no service key after the MSI" "$work/install.log"
export_key "$key_source" "$work/msi.source" || fail "no event-log source after the MSI" "$work/install.log"
diff -u "$work/verb.service" "$work/msi.service" >"$work/service.diff" ||
  fail "the MSI's service key differs from the install verb's" "$work/service.diff"
diff -u "$work/verb.source" "$work/msi.source" >"$work/source.diff" ||
  fail "the MSI's event-log source differs from the install verb's" "$work/source.diff"
# The same files as the zip, and the certs folder.
(cd "$dir/.." && find monitor-client -type f | sed 's|^|./|' | sort) >"$work/msi.files"
# (and the installer's own step, which the zip has no use for)
{ cat "$work/zip.files"; echo ./monitor-client/msi-setup.exe; } | sort >"$work/want.files"
diff -u "$work/want.files" "$work/msi.files" >"$work/files.diff" ||
  fail "the MSI installs other files than the zip holds" "$work/files.diff"
[ -d "$dir/certs" ] || fail "no certs folder after the MSI"
w "$dir/monitor-client.exe" -v >"$work/version.out" 2>/dev/null || true
cmp -s "$work/version.out" "$work/version.want" ||
  fail "the installed monitor-client.exe -v" "$work/version.out"
# The folder's permissions: SYSTEM and Administrators alone, inherited by
# all in it.
touch "$system32/icacls.exe.log"
grep -qxF 'C:\windows\system32\icacls.exe "C:\Program Files\monitor-client\." /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F' \
  "$system32/icacls.exe.log" ||
  fail "icacls was not asked to narrow the folder's permissions" "$system32/icacls.exe.log"

# --- Upgrades. Wine does not give the service its Environment value: it
# works in C:\windows\system32, where a configuration keeps it running (the
# example's: nothing to do, nothing to fail).
sed 's/\r$//' "$dir/config.example.yaml" >"$system32/config.yaml"
# The Linux pids of this prefix's service processes.
service_pids() {
  local d
  for d in /proc/[0-9]*; do
    case "$(tr '\0' ' ' 2>/dev/null <"$d/cmdline")" in
      *'Program Files\monitor-client\monitor-client.exe'*) ;;
      *) continue ;;
    esac
    tr '\0' '\n' 2>/dev/null <"$d/environ" |
      grep -xF "WINEPREFIX=$WINEPREFIX" >/dev/null && echo "${d#/proc/}"
  done
  return 0
}
upgrade() { # upgrade MSI LOG
  w msiexec /i "$(winepath -w "$1")" /qn /l*v "$(winepath -w "$2")" \
    >"$work/msiexec.out" 2>&1 || fail "msiexec /i $(basename "$1") over the older" \
    "$work/msiexec.out" "$2"
  export_key "$key_service" "$work/up.service" || fail "no service key after the upgrade" "$2"
  export_key "$key_source" "$work/up.source" || fail "no event-log source after the upgrade" "$2"
  diff -u "$work/verb.service" "$work/up.service" >"$work/service.diff" ||
    fail "after the upgrade the service key differs from the install verb's" "$work/service.diff"
  diff -u "$work/verb.source" "$work/up.source" >"$work/source.diff" ||
    fail "after the upgrade the event-log source differs from the install verb's" \
      "$work/source.diff"
  export_key 'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
    "$work/products" || true
  local v
  v=$(basename "$1" | sed 's/^monitor-client-\(.*\)-windows-x64.msi$/\1/')
  [ "$(grep -c '^"DisplayVersion"="' "$work/products")" = 1 ] &&
    grep -qx "\"DisplayVersion\"=\"$v\"" "$work/products" ||
    fail "not $v alone registered after the upgrade" "$work/products"
}

# Stopped before: stays stopped (the upgrade registers it afresh).
wait_not_running
[ -z "$(service_pids)" ] || fail "a service process before the first upgrade"
upgrade "${upgrades[0]}" "$work/upgrade1.log"
sleep 5
w sc query monitor-client >"$work/sc.out" 2>&1 || true
[ -z "$(service_pids)" ] && ! grep -q 'RUNNING\|START_PENDING' "$work/sc.out" ||
  fail "the service stopped before the upgrade runs after it" "$work/sc.out"

# Running before: runs again, from the newly installed executable.
w sc start monitor-client >"$work/sc.out" 2>&1 || fail "sc start" "$work/sc.out"
for _ in $(seq 100); do
  [ -n "$(service_pids)" ] && break
  sleep 0.2
done
old_pid=$(service_pids)
[ -n "$old_pid" ] || fail "the service did not start before the second upgrade" "$work/sc.out"
sleep 2
[ "$(service_pids)" = "$old_pid" ] || fail "the service did not keep running before the upgrade"
upgrade "${upgrades[1]}" "$work/upgrade2.log"
for _ in $(seq 100); do
  [ -n "$(service_pids)" ] && break
  sleep 0.2
done
new_pid=$(service_pids)
[ -n "$new_pid" ] || fail "the service running before the upgrade does not run after it" \
  "$work/upgrade2.log"
[ "$new_pid" != "$old_pid" ] && [ ! -e "/proc/$old_pid" ] ||
  fail "the service process from before the upgrade is still there ($old_pid)"
# The process runs the file the upgrade installed (wine maps the executable).
inode=$(stat -c %i "$dir/monitor-client.exe")
awk '$NF ~ /monitor-client\.exe$/ {print $5}' "/proc/$new_pid/maps" | sort -u >"$work/maps"
grep -qx "$inode" "$work/maps" ||
  fail "the service process does not run the installed monitor-client.exe (inode $inode)" \
    "$work/maps"
w sc query monitor-client >"$work/sc.out" 2>&1 || true
grep -q 'RUNNING' "$work/sc.out" || fail "the service is not running after the upgrade" "$work/sc.out"
msi=${upgrades[1]}
# Stopped before the uninstall: wine's StopServices does not wait for the
# service process to end, and wine does not delete an executable that still
# runs (tried: monitor-client.exe was left behind).
w sc stop monitor-client >"$work/sc.out" 2>&1 || fail "sc stop" "$work/sc.out"
for _ in $(seq 150); do
  [ -z "$(service_pids)" ] && break
  sleep 0.2
done
[ -z "$(service_pids)" ] || fail "the service process is still there 30 s after sc stop"

# --- Uninstalling it.
w msiexec /x "$(winepath -w "$msi")" /qn >"$work/msiexec.out" 2>&1 ||
  fail "msiexec /x" "$work/msiexec.out"
for key in "$key_service" "$key_source"; do
  ! export_key "$key" "$work/left" || fail "$key left by the MSI's uninstall" "$work/left"
done
if w sc query monitor-client >"$work/sc.out" 2>&1; then
  fail "the service is still known after the MSI's uninstall" "$work/sc.out"
fi
for _ in $(seq 100); do
  [ -z "$(service_pids)" ] && break
  sleep 0.2
done
[ -z "$(service_pids)" ] || fail "the service process outlived the MSI's uninstall"
[ ! -e "$dir" ] || { find "$dir" >"$work/left"; fail "files left by the MSI's uninstall" "$work/left"; }
export_key 'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall' "$work/left" || true
! grep -q 'monitor-client' "$work/left" || fail "the product is still registered" "$work/left"


# --- A silent install with properties: the server link's certificates
# copied, a config.yaml written from the address and the name, the service
# started; the doctor finds it all sound and meets monitor-sink through it.
"$root/scripts/gen-dev-certs.sh" "$work/link" >/dev/null 2>&1 ||
  fail "scripts/gen-dev-certs.sh"
mkdir "$work/share"
cp "$work/link/ca.pem" "$work/link/client.pem" "$work/link/client-key.pem" "$work/share/"
sink_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$sink" --listen "127.0.0.1:$sink_port" --ca "$work/link/ca.pem" \
  --cert "$work/link/server.pem" --key "$work/link/server-key.pem" \
  >"$work/sink.out" 2>"$work/sink.err" &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break
  sleep 0.1
done
# Wine does not give the service its Environment value: it works in
# C:\windows\system32 (see the upgrades above). Links from there to what the
# MSI writes let it read that, as it reads the base directory on Windows.
rm -f "$system32/config.yaml"
ln -s "$dir/config.yaml" "$system32/config.yaml"
ln -s "$dir/certs" "$system32/certs"
w msiexec /i "$(winepath -w "$base_msi")" /qn /l*v "$(winepath -w "$work/props.log")" \
  "SERVER_ADDR=127.0.0.1:$sink_port" "SYS_NO=web-01 机房" \
  "CERTS_DIR=$(winepath -w "$work/share")" START=1 \
  >"$work/msiexec.out" 2>&1 || fail "msiexec /i with properties" "$work/msiexec.out" "$work/props.log"
for f in ca.pem client.pem client-key.pem; do
  cmp -s "$work/share/$f" "$dir/certs/$f" || fail "certs\\$f is not the one given in CERTS_DIR"
done
sed 's/\r$//' "$dir/config.yaml" >"$work/config.got" 2>/dev/null ||
  fail "no config.yaml after an install with SERVER_ADDR and SYS_NO" "$work/props.log"
for line in '  sys-no: "web-01 机房"' '  os-check-enabled: true' '    enabled: true' \
  "    server-addr: \"127.0.0.1:$sink_port\""; do
  grep -qxF "$line" "$work/config.got" || fail "config.yaml lacks: $line" "$work/config.got"
done
# Only those lines differ from the example.
[ "$(diff "$work/config.got" <(sed 's/\r$//' "$dir/config.example.yaml") | grep -c '^<')" = 4 ] ||
  fail "config.yaml differs from the example in more than the four lines" "$work/config.got"
for _ in $(seq 100); do
  [ -n "$(service_pids)" ] && break
  sleep 0.2
done
[ -n "$(service_pids)" ] || fail "START=1 did not start the service" "$work/props.log"
# The started service's first report reaches monitor-sink, named as asked.
reported() {
  python3 - "$work/sink.out" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line) if line.strip() else {}
    if (entry.get("method") == "AddSystemInfoMonitor"
            and entry["report"].get("sysNo") == "web-01 机房"):
        sys.exit(0)
sys.exit(1)
PY
}
for _ in $(seq 300); do
  reported && break
  sleep 0.2
done
reported || fail "no system report from web-01 机房 reached monitor-sink within 60 s" \
  "$work/sink.out" "$work/sink.err" "$system32/logs/app.log"
w "$dir/monitor-doctor.exe" --base "$dir_windows" --connect >"$work/doctor.out" 2>&1 || true
grep -Eq '^ok +config ' "$work/doctor.out" &&
  grep -Eq "^ok +link +server 127.0.0.1:$sink_port: mutual TLS handshake done" "$work/doctor.out" ||
  fail "monitor-doctor does not find the installed configuration sound" "$work/doctor.out" \
    "$work/sink.err"
w sc stop monitor-client >"$work/sc.out" 2>&1 || fail "sc stop" "$work/sc.out"
for _ in $(seq 150); do
  [ -z "$(service_pids)" ] && break
  sleep 0.2
done

# The property given where a config.yaml is: the operator's file is kept.
w msiexec /i "$(winepath -w "${upgrades[0]}")" /qn SERVER_ADDR=elsewhere:1 SYS_NO=other \
  /l*v "$(winepath -w "$work/kept.log")" >"$work/msiexec.out" 2>&1 ||
  fail "msiexec /i with properties over a config.yaml" "$work/msiexec.out" "$work/kept.log"
sed 's/\r$//' "$dir/config.yaml" | cmp -s - "$work/config.got" ||
  fail "an upgrade with SERVER_ADDR replaced the config.yaml there" "$dir/config.yaml"
# A configuration file given: copied, the one it replaces kept beside it.
printf 'monitor:\n  sys-no: from-the-share\n' >"$work/share.yaml"
w msiexec /i "$(winepath -w "${upgrades[1]}")" /qn "CONFIG_FILE=$(winepath -w "$work/share.yaml")" \
  >"$work/msiexec.out" 2>&1 || fail "msiexec /i with CONFIG_FILE" "$work/msiexec.out"
cmp -s "$work/share.yaml" "$dir/config.yaml" || fail "CONFIG_FILE was not copied" "$dir/config.yaml"
sed 's/\r$//' "$dir/config.yaml.bak" | cmp -s - "$work/config.got" ||
  fail "the config.yaml CONFIG_FILE replaced is not kept as config.yaml.bak"
[ -z "$(service_pids)" ] || fail "the service runs after upgrades that did not ask for it"
# Removed: what the installation wrote for the operator stays.
w msiexec /x "$(winepath -w "${upgrades[1]}")" /qn >"$work/msiexec.out" 2>&1 ||
  fail "msiexec /x" "$work/msiexec.out"
for f in config.yaml config.yaml.bak certs/ca.pem certs/client.pem certs/client-key.pem; do
  [ -f "$dir/$f" ] || fail "$f did not outlive the uninstall"
done
[ ! -e "$dir/monitor-client.exe" ] || fail "monitor-client.exe outlived the uninstall"
# A value msi-setup refuses fails the installation.
if w msiexec /i "$(winepath -w "$base_msi")" /qn START=yes \
  /l*v "$(winepath -w "$work/refused.log")" >"$work/msiexec.out" 2>&1; then
  fail "an install with START=yes was not refused" "$work/refused.log"
fi
tr -d '\r' <"$work/refused.log" | grep -a 'MsiSetup\|Return value 3' >"$work/refused.lines" || true
# (the last: the first is the action being scheduled; wine logs a failed
# one as 0, Windows as 3)
grep 'Action ended .*: MsiSetup\.' "$work/refused.lines" | tail -n 1 |
  grep -q 'Return value [03]\.$' ||
  fail "the install with START=yes failed elsewhere than in msi-setup" "$work/refused.lines"

echo "windows packages: $(basename "$zip") and the MSI as the install verb, upgraded twice, removed clean, installed with properties"
