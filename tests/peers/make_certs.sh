#!/usr/bin/env bash
# Makes the throwaway certificates of the TLS tests in DIR (kept while valid for another day):
#   ca.pem              the test CA, trusted by the tests (SSL_CERT_FILE; the wine prefix's Root store)
#   good.pem/.key       localhost and 127.0.0.1 (also as a DNS name: wine's name check reads no
#                       IP addresses), signed by the test CA
#   other.pem/.key      other.invalid only, signed by the test CA
#   untrusted.pem/.key  like good, signed by a second CA that nothing trusts
#   cn-only.pem/.key    the subject's common name localhost and no alternative names, signed
#                       by the test CA
# Usage: make_certs.sh DIR
set -euo pipefail
dir=$1
if [ -f "$dir/cn-only.pem" ] && openssl x509 -checkend 86400 -noout -in "$dir/ca.pem" >/dev/null &&
  openssl x509 -checkend 86400 -noout -in "$dir/good.pem" >/dev/null; then
  exit 0
fi
mkdir -p "$dir"
tmp=$(mktemp -d "$dir.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

ca() {  # ca NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() {  # leaf NAME CA SUBJECT_ALT_NAMES [COMMON_NAME]; no SUBJECT_ALT_NAMES: no extension
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=${4:-$1}" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    ${3:+"subjectAltName=$3"} "authorityKeyIdentifier=keyid" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

# Names of their own: a wine prefix keeps the CAs it was given before, and a
# chain must not find an old CA of the same name there.
stamp="$(date +%s)-$$"
ca ca "kromlet throwaway test CA $stamp"
ca rogue "kromlet untrusted test CA $stamp"
names="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
leaf good ca "$names"
leaf other ca "DNS:other.invalid"
leaf untrusted rogue "$names"
leaf cn-only ca "" localhost
rm -f rogue.key ./*.srl
cp ./*.pem ./*.key "$dir/"
