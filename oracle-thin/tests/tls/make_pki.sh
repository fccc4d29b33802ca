#!/bin/sh
# Test PKI for the TLS tests, made with the openssl command line into the folder $1.
set -eu
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -keyout leaf.key -out leaf.pem -days 2 -subj /CN=db.test \
  -addext "subjectAltName=DNS:db.test,IP:127.0.0.1" 2>/dev/null
openssl req -x509 $ec -keyout client.key -out client.pem -days 2 -subj /CN=client 2>/dev/null
# An expired certificate for another name, for the pinned and accept-any checks.
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt
echo 01 > serial
openssl req -new $ec -keyout expired.key -out expired.csr -subj /CN=other.name 2>/dev/null
openssl ca -batch -config ca.cnf -selfsign -keyfile expired.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null
# Wallets: the client certificate first, the encrypted key after it.
mkdir w_1sha256 && cp client.pem w_1sha256/ewallet.pem && \
  openssl pkcs8 -topk8 -in client.key -passout pass:wallet-pw -v2 aes-256-cbc -v2prf hmacWithSHA256 >> w_1sha256/ewallet.pem
mkdir w_2scrypt && cp client.pem w_2scrypt/ewallet.pem && \
  openssl pkcs8 -topk8 -in client.key -passout pass:wallet-pw -scrypt >> w_2scrypt/ewallet.pem
mkdir w_3sha1prf && cp client.pem w_3sha1prf/ewallet.pem && \
  openssl pkcs8 -topk8 -in client.key -passout pass:wallet-pw -v2 aes-256-cbc -v2prf hmacWithSHA1 >> w_3sha1prf/ewallet.pem
mkdir w_4pbes1 && cp client.pem w_4pbes1/ewallet.pem && \
  openssl pkcs8 -topk8 -in client.key -passout pass:wallet-pw -v1 PBE-SHA1-3DES >> w_4pbes1/ewallet.pem
mkdir w_5sso && printf 'not a wallet' > w_5sso/cwallet.sso
openssl pkcs8 -topk8 -in client.key -passout pass:wallet-pw -v2 aes-256-cbc > encrypted_only.key
