#!/usr/bin/env bash
# Builds the .deb with the given CPack configuration into a scratch directory,
# checks its control data and layout, unpacks it and runs the agent from it.
# usage: package_test.sh CPACK_CONFIG static|shared (the link form built)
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

depends=$(dpkg-deb -f "$deb" Depends)
wanted=(libcurl4 libssl3 libyaml)
[ "$form" = shared ] && wanted+=(libgrpc++)
for lib in "${wanted[@]}"; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
if [ "$form" = static ]; then
  for lib in libgrpc libprotobuf libabsl; do
    [[ $depends != *"$lib"* ]] || fail "Depends names $lib, linked statically: $depends"
  done
fi
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/monitor-client/config.yaml "$scratch/control/conffiles" ||
  fail "config.yaml is not a conffile"
for script in postinst prerm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/monitor-client usr/bin/monitor-sink usr/bin/cron-next usr/bin/monitor-doctor \
         usr/share/doc/monitor-client/README.md etc/monitor-client/config.yaml \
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
