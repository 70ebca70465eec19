#!/usr/bin/env bash
# Makes a throw-away certificate set for the server link, FOR DEVELOPMENT AND
# THE DEMO ONLY: a CA, a server certificate for the DNS name "tolmir-monitor"
# and a client certificate, all PEM, named as the agent's defaults expect:
#
#   DIR/ca.pem  DIR/ca-key.pem
#   DIR/server.pem  DIR/server-key.pem      (for monitor-sink)
#   DIR/client.pem  DIR/client-key.pem      (the agent's certs/ directory)
#
# The keys are unencrypted and the CA key sits beside its certificate: never
# use this set for a real deployment. When all files already exist nothing is
# changed; when only some do, the script stops rather than overwrite them.
#
# usage: scripts/gen-dev-certs.sh DIR
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
files=(ca.pem ca-key.pem server.pem server-key.pem client.pem client-key.pem)

present=0
for f in "${files[@]}"; do
  [ -e "$dir/$f" ] && present=$((present + 1))
done
if [ "$present" -eq "${#files[@]}" ]; then
  echo "gen-dev-certs: certificates already present in $dir" >&2
  exit 0
fi
if [ "$present" -ne 0 ]; then
  echo "gen-dev-certs: $dir holds some of ${files[*]} but not all; remove them first" >&2
  exit 1
fi

mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

days=825
# The CA.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
  -subj "/CN=monitor-client development CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null

# issue NAME CN EXTENSIONS: a key (RSA, PKCS#1) and a certificate signed by the CA.
issue() {
  local name=$1 cn=$2 ext=$3
  openssl genrsa -traditional -out "$work/$name-key.pem" 2048 2>/dev/null
  openssl req -new -sha256 -key "$work/$name-key.pem" -subj "/CN=$cn" \
    -out "$work/$name.csr"
  printf '%b' "$ext" >"$work/$name.ext"
  openssl x509 -req -sha256 -days "$days" -in "$work/$name.csr" \
    -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial \
    -CAserial "$work/ca.srl" -extfile "$work/$name.ext" \
    -out "$work/$name.pem" 2>/dev/null
}

issue server tolmir-monitor \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:tolmir-monitor\n"
issue client monitor-client \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n"

for f in "${files[@]}"; do
  cp "$work/$f" "$dir/$f"
done
chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/client.pem"
echo "gen-dev-certs: wrote ${files[*]} to $dir (development only)" >&2
