#!/usr/bin/env bash
# Builds the .deb with the given CPack configuration into a scratch directory,
# checks its control data and layout, unpacks it and runs the agent from it;
# then installs, upgrades, removes and purges it with dpkg in a scratch root.
# usage: package_test.sh CPACK_CONFIG static|shared (the link form built)
# Exits 77 (skipped) before the install when not run as root: dpkg sets the
# files' owners.
set -euo pipefail
config=$1
form=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/monitor-client_*_amd64.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no package in $scratch/out"

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# The README's "Link form" lists the packages the programs need; Depends is
# held to that list so that the two cannot drift apart.
package_names() { tr ',|' '\n\n' | sed 's/([^)]*)//g; s/[[:space:]]//g; /^$/d' | sort -u; }
depends=$(dpkg-deb -f "$deb" Depends)
names=$(printf '%s\n' "$depends" | package_names)
listed=$(awk '/^Link form:/ { p = 1 } p && /^$/ { exit } p' \
           "$root/usr/share/doc/monitor-client/README.md" | tr '\n' ' ' |
         sed -n 's/.*depends on exactly \([^;]*\);.*/\1/p' |
         grep -o '`[^`]*`' | tr -d '`' | sort -u || true)
[ -n "$listed" ] || fail "the README's Link form lists no packages"
if [ "$form" = static ]; then
  [ "$names" = "$listed" ] ||
    fail "Depends and the README's Link form differ (< README, > Depends):
$(diff <(printf '%s\n' "$listed") <(printf '%s\n' "$names") | grep '^[<>]')"
  for lib in libgrpc libprotobuf libabsl; do
    [[ $depends != *"$lib"* ]] || fail "Depends names $lib, linked statically: $depends"
  done
  # What is linked in statically is declared, with the versions built from.
  built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
  for source in grpc protobuf abseil c-ares re2; do
    grep -Eq "(^|, )$source \(= [^)]+\)" <<<"$built_using" ||
      fail "Static-Built-Using lacks $source: $built_using"
  done
else
  missing=$(comm -23 <(printf '%s\n' "$listed") <(printf '%s\n' "$names"))
  [ -z "$missing" ] || fail "Depends lacks $missing: $depends"
  [[ $depends == *libgrpc++* ]] || fail "Depends lacks libgrpc++: $depends"
fi

# The private modes are the payload's own: no unpack opens them, not even
# for the moment before postinst runs.
payload_mode() { # payload_mode PATH: the mode the package's data gives PATH
  dpkg-deb -c "$deb" | awk -v p="./$1" '$6 == p || $6 == p "/" { print $1 }'
}
for entry in etc/monitor-client:drwxr-x--- etc/monitor-client/config.yaml:-rw-r----- \
             var/log/monitor-client:drwxr-x--- var/lib/monitor-client:drwxr-x--- \
             var/lib/monitor-client/certs:drwx------; do
  path=${entry%%:*} want=${entry#*:}
  got=$(payload_mode "$path")
  [ "$got" = "$want" ] || fail "$path in the package is $got, not $want"
done

mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/monitor-client/config.yaml "$scratch/control/conffiles" ||
  fail "config.yaml is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done

# The unit: the agent's own text for the package's layout, confined well
# enough for systemd's review (3.0 or lower, "OK").
unit_file=$root/lib/systemd/system/monitor-client.service
[ -f "$unit_file" ] || fail "no unit in /lib/systemd/system"
for line in 'User=monitor-client' 'ReadWritePaths="/var/log/monitor-client"' \
            'Environment="TOLMIR_MONITOR_CLIENT_PATH=/var/lib/monitor-client"' \
            'ExecStart="/usr/bin/monitor-client"' 'Restart=on-failure' \
            'After=network-online.target' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit_file" || fail "the unit lacks $line: $(cat "$unit_file")"
done
# systemd's rating of a unit file: 3.0 or lower ("OK"), where systemd-analyze
# is installed.
check_exposure() { # check_exposure UNIT-FILE
  [ -x /usr/bin/systemd-analyze ] || return 0
  local name review exposure
  name=$(basename "$1")
  review=$(systemd-analyze security --offline=true --no-pager "$1" 2>&1) ||
    fail "systemd-analyze security ($name): $review"
  exposure=$(sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p" <<<"$review")
  [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
    fail "$name exposure ${exposure:-unknown} above 3.0: $review"
  echo "$name exposure: $exposure"
}
check_exposure "$unit_file"
# monitor-sink's unit: shipped, hardened as well, its key passed as a
# credential, reports bound to their certificates.
sink_unit=$root/lib/systemd/system/monitor-sink.service
[ -f "$sink_unit" ] || fail "no monitor-sink unit in /lib/systemd/system"
for line in 'DynamicUser=yes' 'LoadCredential=server-key.pem:/etc/monitor-sink/server-key.pem' \
            'StandardOutput=null' 'Restart=on-failure' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$sink_unit" || fail "the monitor-sink unit lacks $line"
done
grep -q '^ExecStart=/usr/bin/monitor-sink .* --bind-sys-no ' "$sink_unit" ||
  fail "the monitor-sink unit does not bind reports to their certificates"
check_exposure "$sink_unit"

for f in usr/bin/monitor-client usr/bin/monitor-sink usr/bin/cron-next usr/bin/monitor-doctor \
         usr/share/doc/monitor-client/README.md usr/share/doc/monitor-client/docs/install-linux.md \
         etc/monitor-client/config.yaml \
         usr/share/man/man1/monitor-client.1.gz usr/share/man/man1/monitor-doctor.1.gz \
         usr/share/man/man1/cron-next.1.gz usr/share/man/man1/monitor-sink.1.gz; do
  [ -e "$root/$f" ] || fail "$f missing"
done
[ "$(readlink "$root/var/lib/monitor-client/config.yaml")" = /etc/monitor-client/config.yaml ] ||
  fail "config.yaml link"
[ "$(readlink -m "$root/var/lib/monitor-client/logs")" = "$root/var/log/monitor-client" ] ||
  fail "logs link"
version=$("$root/usr/bin/monitor-client" -v)
[ "$version" = "版本号：0.1.0" ] || fail "monitor-client -v printed: $version"
"$root/usr/bin/cron-next" --count 1 '0 0 9 * * *' >/dev/null || fail "cron-next"
# The shipped configuration passes the pre-flight check as it is.
mkdir "$scratch/base"
cp "$root/etc/monitor-client/config.yaml" "$scratch/base/"
doctor=$("$root/usr/bin/monitor-doctor" --base "$scratch/base") ||
  fail "monitor-doctor on the shipped config.yaml: $doctor"
printf '%s\n' "$doctor" | grep -q 'loads as the agent loads it' ||
  fail "monitor-doctor printed: $doctor"

# Install, upgrade, remove and purge with the real dpkg and the package's own
# maintainer scripts, into a scratch root (DPKG_ROOT for the scripts) so that
# the machine's own packages are left alone. Its database knows no other
# package, hence --force-depends.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing needs root" >&2
  exit 77
fi
sys=$scratch/sys
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/var/lib/dpkg/triggers" "$sys/etc"
: >"$sys/var/lib/dpkg/status"
# The scratch root's own user database, for the package's system user.
echo 'root:x:0:0:root:/root:/bin/sh' >"$sys/etc/passwd"
echo 'root:x:0:' >"$sys/etc/group"
echo 'root:*:19000:0:99999:7:::' >"$sys/etc/shadow"
echo 'root:*::' >"$sys/etc/gshadow"
chmod 0640 "$sys/etc/shadow" "$sys/etc/gshadow"
dpkg_sys() {
  dpkg --root="$sys" --force-script-chrootless --force-depends "$@" \
    >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
}
state() { dpkg-query --admindir="$sys/var/lib/dpkg" -W -f '${db:Status-Status}' monitor-client 2>/dev/null || true; }
mode() { stat -c %a "$sys/$1"; }
owner() { stat -c %u:%g "$sys/$1"; }
wants=$sys/etc/systemd/system/multi-user.target.wants/monitor-client.service
sink_wants=$sys/etc/systemd/system/multi-user.target.wants/monitor-sink.service

dpkg_sys -i "$deb"
[ "$(state)" = installed ] || fail "not installed after dpkg -i: $(state)"
grep -q 'systemd is not running here; monitor-client.service was enabled but not started' "$scratch/dpkg.log" ||
  fail "postinst did not say that the service was not started: $(cat "$scratch/dpkg.log")"
[ -x "$sys/usr/bin/monitor-client" ] || fail "installed: no /usr/bin/monitor-client"
[ "$(readlink "$wants")" = /lib/systemd/system/monitor-client.service ] ||
  fail "the unit is not enabled: $(ls -l "$wants" 2>&1)"
[ ! -e "$sink_wants" ] || fail "monitor-sink was enabled by the install"
# The system user, owning the log folder; the configuration is its group's.
ids=$(awk -F: '$1 == "monitor-client" { print $3 ":" $4 }' "$sys/etc/passwd")
[ -n "$ids" ] || fail "no user monitor-client: $(cat "$sys/etc/passwd")"
[ "${ids%%:*}" -lt 1000 ] || fail "monitor-client is not a system user: $ids"
grep -q '^monitor-client:.*:/var/lib/monitor-client:/usr/sbin/nologin$' "$sys/etc/passwd" ||
  fail "monitor-client's home or shell: $(grep monitor-client "$sys/etc/passwd")"
[ "$(owner var/log/monitor-client)" = "$ids" ] || fail "log folder owned by $(owner var/log/monitor-client)"
for f in etc/monitor-client etc/monitor-client/config.yaml var/lib/monitor-client var/lib/monitor-client/certs; do
  [ "$(owner "$f")" = "0:${ids#*:}" ] || fail "$f owned by $(owner "$f"), not root:monitor-client"
done
[ "$(mode etc/monitor-client/config.yaml)" = 640 ] || fail "config.yaml mode $(mode etc/monitor-client/config.yaml)"
for d in var/lib/monitor-client var/lib/monitor-client/certs var/log/monitor-client etc/monitor-client; do
  [ "$(mode "$d")" = 750 ] || fail "$d mode $(mode "$d")"
done
# The operator's edit, and the agent's log with a rotated backup, as an
# agent that ran as root left them.
echo "# edited" >>"$sys/etc/monitor-client/config.yaml"
echo "log line" >"$sys/var/log/monitor-client/app.log"
echo "backup" | gzip >"$sys/var/log/monitor-client/app.log.1.gz"

# From here systemd runs, as far as the scripts can tell: systemctl is a
# recorder, except where it works on the root's files (--root), which the
# real one does.
mkdir -p "$sys/run/systemd/system" "$scratch/fakebin"
cat >"$scratch/fakebin/systemctl" <<FAKE
#!/bin/sh
case "\$*" in
  --root=*) exec /usr/bin/systemctl "\$@" ;;
esac
echo "\$*" >>"$scratch/systemctl.calls"
FAKE
chmod +x "$scratch/fakebin/systemctl"
export PATH="$scratch/fakebin:$PATH"
calls() { cat "$scratch/systemctl.calls" 2>/dev/null | tr '\n' ';'; : >"$scratch/systemctl.calls"; }

# A 0.1.1 built here, over an install whose unit an earlier version wrote
# through the install verb into /etc, enabled: the packaged unit takes its
# place, enabled, and the agent starts on the new binary; the configuration
# and the logs stay.
cpack --config "$config" -B "$scratch/out2" -D CPACK_PACKAGE_VERSION=0.1.1 \
  >"$scratch/cpack2.log" 2>&1 || { cat "$scratch/cpack2.log" >&2; fail "cpack 0.1.1"; }
deb2=$(ls "$scratch"/out2/monitor-client_0.1.1_amd64.deb 2>/dev/null) ||
  fail "no 0.1.1 package: $(ls "$scratch/out2")"
rm -f "$wants"
printf '[Unit]\nDescription=old\n\n[Service]\nExecStart="/usr/bin/monitor-client"\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n' \
  >"$sys/etc/systemd/system/monitor-client.service"
ln -s /etc/systemd/system/monitor-client.service "$wants"
dpkg_sys -i "$deb2"
[ "$(dpkg-query --admindir="$sys/var/lib/dpkg" -W -f '${Version}' monitor-client)" = 0.1.1 ] ||
  fail "not 0.1.1 after the upgrade"
[ ! -e "$sys/etc/systemd/system/monitor-client.service" ] || fail "the old unit in /etc stayed"
[ "$(readlink "$wants")" = /lib/systemd/system/monitor-client.service ] ||
  fail "the packaged unit is not enabled after the upgrade: $(ls -l "$wants" 2>&1)"
[ "$(calls)" = "daemon-reload;start monitor-client.service;try-restart monitor-sink.service;" ] ||
  fail "the upgrade from the old unit did not start the agent and restart a running sink"
grep -qx '# edited' "$sys/etc/monitor-client/config.yaml" || fail "the upgrade lost the edit"
[ -f "$sys/var/log/monitor-client/app.log" ] || fail "the upgrade removed the logs"
[ "$(owner var/log/monitor-client/app.log)" = "$ids" ] &&
  [ "$(owner var/log/monitor-client/app.log.1.gz)" = "$ids" ] ||
  fail "the old log files were not given to monitor-client"

# An upgrade restarts a running agent and a running sink on the new binary
# (try-restart: a stopped one stays stopped), and keeps an operator's
# disable of the agent and enable of the sink.
rm -f "$wants"
systemctl --root="$sys" enable monitor-sink.service >/dev/null 2>&1 ||
  fail "could not enable monitor-sink.service in the scratch root"
[ -L "$sink_wants" ] || fail "monitor-sink.service was not enabled for the test"
dpkg_sys -i "$deb2"
[ "$(calls)" = "daemon-reload;try-restart monitor-client.service;try-restart monitor-sink.service;" ] ||
  fail "the upgrade did not restart the agent and the sink"
[ ! -e "$wants" ] || fail "the upgrade enabled a unit the operator had disabled"
[ "$(readlink "$sink_wants")" = /lib/systemd/system/monitor-sink.service ] ||
  fail "the upgrade disabled the sink the operator had enabled"

dpkg_sys -r monitor-client
[ "$(state)" = config-files ] || fail "after remove: $(state)"
[ "$(calls)" = "stop monitor-client.service;stop monitor-sink.service;" ] ||
  fail "remove did not stop the agent and the sink"
[ ! -e "$sink_wants" ] && [ ! -L "$sink_wants" ] || fail "remove left monitor-sink.service enabled"
[ ! -e "$sys/usr/bin/monitor-client" ] || fail "remove left /usr/bin/monitor-client"
[ ! -e "$sys/lib/systemd/system/monitor-client.service" ] || fail "remove left the unit"
grep -qx '# edited' "$sys/etc/monitor-client/config.yaml" || fail "remove did not keep the conffile"
[ -f "$sys/var/log/monitor-client/app.log" ] && [ -f "$sys/var/log/monitor-client/app.log.1.gz" ] ||
  fail "remove did not keep the logs"

dpkg_sys -P monitor-client
[ -z "$(state)" ] || fail "after purge: $(state)"
[ ! -e "$sys/etc/monitor-client" ] || fail "purge left /etc/monitor-client"
[ ! -e "$sys/var/log/monitor-client" ] || fail "purge left /var/log/monitor-client"
left=$(cd "$sys" && find . -path ./var/lib/dpkg -prune -o -path './etc/passwd*' -prune \
         -o -path './etc/group*' -prune -o -path './etc/shadow*' -prune \
         -o -path './etc/gshadow*' -prune -o -path ./run -prune \
         -o \( ! -type d -o -name '*monitor*' \) -print)
[ -z "$left" ] || fail "purge left: $left"
