#!/usr/bin/env bash
# Makes the Windows packages from a Windows build tree (preset "windows"):
#
#   OUT/monitor-client-VERSION-windows-x64.zip   a folder monitor-client\ with
#       the executables, README.txt, config.example.yaml and licenses\
#   OUT/monitor-client-VERSION-windows-x64.msi   the same, installed to
#       C:\Program Files\monitor-client\ with the service registered
#
#   scripts/package-windows.sh [BUILD-DIR [OUT-DIR]]
#
# BUILD-DIR defaults to build/windows, OUT-DIR to BUILD-DIR/package. The
# files come from the build's install rules (packaging/windows), stripped;
# the MSI is built with msitools' wixl from packaging/windows/monitor-client.wxs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
out=${2:-$build/package}
wxs=$root/packaging/windows/monitor-client.wxs

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no configured build in $build" >&2; exit 1; }
# Another version for the packages than the build's (the package test makes
# a higher one to upgrade to).
version=${MONITOR_PACKAGE_VERSION:-$version}
name=monitor-client-$version-windows-x64

work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/monitor-client
cmake --install "$build" --prefix "$stage" --strip >/dev/null
# The MSI's own steps (tools/msi-setup) go into the MSI alone.
mv "$stage/msi-setup.exe" "$stage/service-state.dll" "$work/"
# The zone database, which Windows lacks: the agent and cron-next read named
# zones ("TZ=Asia/Shanghai ...") from zoneinfo\ beside them. Debian's tzdata
# (public domain), its binary zone files only, links resolved to copies; not
# the leap-second variants (right/) nor the posix/ duplicates.
python3 - /usr/share/zoneinfo "$stage/zoneinfo" <<'PY'
import os, shutil, sys

source, target = sys.argv[1:]
count = 0
inside = os.path.realpath(source) + os.sep
for top, dirs, files in os.walk(source, followlinks=False):
    rel = os.path.relpath(top, source)
    if rel == ".":
        dirs[:] = [d for d in dirs if d not in ("right", "posix")]
    for name in files:
        path = os.path.join(top, name)
        if not os.path.realpath(path).startswith(inside):
            continue  # a link out of the database (localtime -> /etc/localtime)
        with open(path, "rb") as f:
            if f.read(4) != b"TZif":
                continue  # tables and source text, not zones
        out = os.path.normpath(os.path.join(target, rel, name))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(path, out)
        count += 1
if count < 300:
    sys.exit(f"package-windows: only {count} zones under {source} (is tzdata installed?)")
PY
cp /usr/share/doc/tzdata/copyright "$stage/licenses/tzdata-copyright"

# Text for Notepad: CRLF line ends (libyaml reads either).
for f in README.txt config.example.yaml; do
  sed -i 's/\r*$/\r/' "$stage/$f"
done

mkdir -p "$out"
rm -f "$out/$name.zip" "$out/$name.msi"
(cd "$work" && python3 -m zipfile -c "$out/$name.zip" monitor-client)

# The licence notices for the MSI, one component (their number varies with
# the dependency prefix).
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Include>'
  echo '  <Component Id="Licenses" Guid="5C0F7E52-3E8A-4F0E-9C55-6A1D2B7E4F10" Win64="yes">'
  echo '    <RemoveFolder Id="RemoveLicensesDir" On="uninstall"/>'
  i=0
  for f in "$stage"/licenses/*; do
    base=$(basename "$f")
    keypath=""
    [ $i -eq 0 ] && keypath=' KeyPath="yes"'
    echo "    <File Id=\"License$i\" Name=\"$base\" Source=\"monitor-client/licenses/$base\"$keypath/>"
    i=$((i + 1))
  done
  echo '  </Component>'
  echo '</Include>'
} >"$work/licenses.wxi"
# The zone database for the MSI: one component per folder (a component's
# files share a folder), GUIDs and ids derived from the paths, so that they
# stay the same from one build to the next. Two includes: the folders with
# their components, and the references to them for the feature.
python3 - "$stage" "$work/zoneinfo.wxi" "$work/zoneinfo-refs.wxi" <<'PY'
import hashlib, os, sys, uuid

stage, tree_out, refs_out = sys.argv[1:]
namespace = uuid.UUID("0B7E4C1E-2B0D-4C63-9A55-3F1E6A0D9C21")
ident = lambda kind, rel: kind + hashlib.sha1(rel.encode()).hexdigest()[:24]
lines, refs = [], []

def folder(rel, depth):
    path = os.path.join(stage, rel)
    pad = "  " * depth
    lines.append(f'{pad}<Directory Id="{ident("ZoneDir", rel)}" Name="{os.path.basename(rel)}">')
    files = sorted(f for f in os.listdir(path) if os.path.isfile(os.path.join(path, f)))
    if files:
        cid = ident("ZoneCmp", rel)
        refs.append(f'<ComponentRef Id="{cid}"/>')
        lines.append(f'{pad}  <Component Id="{cid}" Guid="{str(uuid.uuid5(namespace, rel)).upper()}" Win64="yes">')
        lines.append(f'{pad}    <RemoveFolder Id="{ident("ZoneRm", rel)}" On="uninstall"/>')
        for i, name in enumerate(files):
            key = ' KeyPath="yes"' if i == 0 else ""
            frel = rel + "/" + name
            lines.append(f'{pad}    <File Id="{ident("Zone", frel)}" Name="{name}" Source="monitor-client/{frel}"{key}/>')
        lines.append(f"{pad}  </Component>")
    for sub in sorted(d for d in os.listdir(path) if os.path.isdir(os.path.join(path, d))):
        folder(rel + "/" + sub, depth + 1)
    lines.append(f"{pad}</Directory>")

folder("zoneinfo", 0)
head = '<?xml version="1.0" encoding="utf-8"?>\n<Include>\n'
with open(tree_out, "w") as f:
    f.write(head + "\n".join(lines) + "\n</Include>\n")
with open(refs_out, "w") as f:
    f.write(head + "\n".join(refs) + "\n</Include>\n")
PY
# wixl finds sources relative to the working directory only.
(cd "$work" && wixl -a x64 -D Version="$version" -D Stage=monitor-client -I "$work" \
  -o "$work/$name.msi" "$wxs")

# The service's display name and description are Chinese. wixl writes the
# database's strings in the build machine's code page and marks the
# database code-page neutral, so Windows Installer reads them in the target's
# code page: garbage or nothing. Code page 936 is set on the database and the
# two strings written again, taken from the .wxs; everything else in the
# database is ASCII, which the check below holds to.
python3 - "$wxs" >"$work/fix.sql" <<'PY'
import sys
import xml.etree.ElementTree as ET

ns = "{http://schemas.microsoft.com/wix/2006/wi}"
tree = ET.parse(sys.argv[1])
for element in tree.iter():
    for key, value in element.attrib.items():
        if not value.isascii() and not (
                element.tag == ns + "ServiceInstall" and key in ("DisplayName", "Description")):
            sys.exit(f"non-ASCII text outside ServiceInstall: {element.tag} {key}")
service = tree.find(f".//{ns}ServiceInstall")
quote = lambda s: s.replace("'", "''")
print("UPDATE `ServiceInstall` SET `DisplayName` = '%s', `Description` = '%s' "
      "WHERE `ServiceInstall` = '%s'" % (quote(service.get("DisplayName")),
                                          quote(service.get("Description")),
                                          service.get("Id")))
PY
printf '\r\n\r\n936\t_ForceCodepage\r\n' >"$work/_ForceCodepage.idt"
(cd "$work" && msibuild "$name.msi" -i _ForceCodepage.idt -q "$(cat fix.sql)")
# The properties the .wxs marks Secure (which wixl drops) join those wixl
# makes secure itself, so that they reach the installation's server side.
secure=$(python3 - "$wxs" <<'PY'
import sys
import xml.etree.ElementTree as ET

ns = "{http://schemas.microsoft.com/wix/2006/wi}"
print(";".join(p.get("Id") for p in ET.parse(sys.argv[1]).iter(ns + "Property")
               if p.get("Secure") == "yes"))
PY
)
if [ -n "$secure" ]; then
  present=$(msiinfo export "$work/$name.msi" Property |
    awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')
  [ -n "$present" ] ||
    { echo "package-windows: wixl wrote no SecureCustomProperties to add to" >&2; exit 1; }
  (cd "$work" && msibuild "$name.msi" -q "UPDATE \`Property\` SET \`Value\` = '$present;$secure' WHERE \`Property\` = 'SecureCustomProperties'")
fi
exported=$(msiinfo export "$work/$name.msi" ServiceInstall | tail -n 1)
grep -q '监控客户端' <<<"$exported" ||
  { echo "package-windows: the MSI's service display name did not survive: $exported" >&2; exit 1; }
mv "$work/$name.msi" "$out/"

if grep -q 'DEVELOPMENT BUILD' "$stage/README.txt"; then
  kind="development build (shared dependency prefix: OpenSSL's directories are not admin-only)"
else
  kind="release build (OpenSSL's directories under C:\\Program Files\\monitor-client)"
fi
echo "$out/$name.zip"
echo "$out/$name.msi"
echo "$kind"
