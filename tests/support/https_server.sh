#!/usr/bin/env bash
# Serves a folder over HTTPS on 127.0.0.1 with nginx, for the TLS tests of both builds (the
# Windows test programs under wine cannot start nginx themselves, so CTest starts it for them).
#
#   https_server.sh start DIR   makes DIR and starts nginx in the background
#   https_server.sh stop DIR    stops it
#
# DIR afterwards holds:
#   ca.pem        the certificate authority that signed the server's certificate
#   other-ca.pem  a certificate authority that signed nothing the server shows
#   port          the port nginx listens on
#   www/          what it serves (www/hello.txt holds "hello over tls")
# The server's certificate names "localhost" only, so https://127.0.0.1:{port}/ fails the
# name check.
set -euo pipefail

action=${1:-}
dir=${2:-}
[ -n "$dir" ] && { [ "$action" = start ] || [ "$action" = stop ]; } ||
  { echo "usage: https_server.sh start|stop DIR" >&2; exit 2; }

stop() {
  if [ -f "$dir/nginx.pid" ]; then
    kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 100); do [ -f "$dir/nginx.pid" ] || break; sleep 0.05; done
  fi
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir/www"
dir=$(cd "$dir" && pwd)
printf 'hello over tls' >"$dir/www/hello.txt"

# RSA keys, not ECDSA: wine's certificate chain check refuses an ECDSA signature whose r or s
# is shorter than the curve's 32 bytes (error mask 0x8, "signature not valid"), as about one
# fresh set of these certificates in sixty has, so the win-x64 trust test failed now and then.
certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=zm test ca" -keyout "$dir/ca.key" -out "$dir/ca.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=zm other ca" -keyout "$dir/other-ca.key" -out "$dir/other-ca.pem"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem"
}
certificates >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; exit 1; }

# A port that is free now may be taken before nginx binds it; try a few.
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 40000))
  {
    # As root the workers would switch to a user that cannot read the build folder.
    [ "$(id -u)" -ne 0 ] || echo "user root;"
    cat <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  default_type application/octet-stream;
  types { }
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $dir/www;
    location / { }
  }
}
CONF
  } >"$dir/nginx.conf"
  if /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >/dev/null 2>&1; then
    echo "$port" >"$dir/port"
    exit 0
  fi
  grep -q "in use" "$dir/error.log" 2>/dev/null || break
done
echo "nginx did not start:" >&2
cat "$dir/error.log" >&2 || true
exit 1
