#!/bin/bash
# Writes throwaway test certificates into the folder given as $1.
#   ca.pem/.key           test CA
#   server.pem/.key       127.0.0.1 and localhost, signed by the test CA
#   selfsigned.pem/.key   127.0.0.1 and localhost, self-signed
#   expired.pem/.key      127.0.0.1 and localhost, signed by the test CA, validity in the past
#   otherhost.pem/.key    other.example only, signed by the test CA
#   builtin-ca.pem/.key   a second CA, standing in for a built-in root
#   builtin-server.pem/.key 127.0.0.1 and localhost, signed by builtin-ca
# Nothing here is ever committed: the keys exist only in the build folder.
set -euo pipefail

out=${1:?usage: make-certs.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

ossl() { "${OPENSSL:-openssl}" "$@" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; }

key() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; chmod 600 "$1"; }

ca() { # name subject
  key "$1.key"
  ossl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$1.pem"
}

ext() { # file san
  cat >"$1" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=$2
EXT
}

leaf() { # name issuer cn san
  key "$1.key"
  ossl req -new -key "$1.key" -subj "/CN=$3" -out "$work/$1.csr"
  ext "$work/$1.ext" "$4"
  ossl x509 -req -in "$work/$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -CAserial "$work/$2.srl" -sha256 -days 825 -extfile "$work/$1.ext" -out "$1.pem"
}

local_san="IP:127.0.0.1,DNS:localhost"

ca ca "Updater Test CA"
ca builtin-ca "Updater Test Built-in CA"
leaf server ca 127.0.0.1 "$local_san"
leaf otherhost ca other.example "DNS:other.example"
leaf builtin-server builtin-ca 127.0.0.1 "$local_san"

key selfsigned.key
ossl req -x509 -new -key selfsigned.key -sha256 -days 825 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=$local_san" -addext "basicConstraints=CA:FALSE" -out selfsigned.pem

# OpenSSL 3.0's "x509 -req" cannot backdate, "ca" can take explicit dates.
key expired.key
ossl req -new -key expired.key -subj "/CN=127.0.0.1" -out "$work/expired.csr"
ext "$work/expired.ext" "$local_san"
: >"$work/index.txt"
cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
CNF
echo 1000 >"$work/serial"
ossl ca -batch -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -in "$work/expired.csr" \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile "$work/expired.ext" \
  -notext -out expired.pem
