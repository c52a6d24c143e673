#!/usr/bin/env bash
# Download benchmark: starts its own nginx (HTTPS with a certificate made here, HTTP/1.1,
# sendfile on) on a free loopback port, serves a 1 GiB file and a post's worth of small files
# (500 of 200 KiB) from a scratch folder and runs bench_download against them next to curl and
# aria2c. Everything it makes lives in one temporary folder that is removed at the end; the
# server is stopped on every way out.
#
#   bench/download_bench.sh [size_mib=1024] [rounds=3] [small_files=500] [small_kib=200]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib="${1:-1024}"
rounds="${2:-3}"
small_files="${3:-500}"
small_kib="${4:-200}"
# The small files are fetched under a site's own host name; names under .localhost always
# resolve to this machine.
small_host_name="tolvex.net.localhost"

scripts/install-deps.sh scripts/packages-bench.txt
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_GUI=OFF \
    -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target bench_download

work="$(mktemp -d /tmp/tolvex-bench.XXXXXX)"
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out"

# A test CA and a server certificate for 127.0.0.1, made for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Tolvex bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:%s\nbasicConstraints=CA:FALSE\n' \
    "$small_host_name" >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

echo "Making a ${size_mib} MiB file..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/bench.bin"
expected_md5="$(md5sum "$work/www/bench.bin" | cut -d' ' -f1)"
echo "Making ${small_files} files of ${small_kib} KiB..."
mkdir -p "$work/www/data/small"
for i in $(seq -w 1 "$small_files"); do
    head -c "$((small_kib * 1024))" /dev/urandom >"$work/www/data/small/f$i.bin"
done
(cd "$work/www/data/small" && md5sum -- *.bin) >"$work/small.md5"
# The files just made are still being written to disk; that writing would compete with the
# first measurements for the processor and the disk.
sync
# nginx's workers may run as another user: they must be able to read the file.
chmod -R a+rX "$work/www" && chmod a+x "$work"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$port ssl;
        server_name 127.0.0.1;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $work/www;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url="https://127.0.0.1:$port/bench.bin"
for _ in $(seq 50); do
    curl -s --cacert "$work/ca.pem" -o /dev/null -r 0-0 "$url" && break
    sleep 0.1
done
small_host="$small_host_name:$port"
for name in $(cd "$work/www/data/small" && ls); do
    printf 'url = "https://%s/data/small/%s"\noutput = "%s"\n' "$small_host" "$name" "$name"
done >"$work/small.curl"
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), curl $(curl --version | head -1 | cut -d' ' -f2), aria2c $(aria2c --version | head -1 | awk '{print $3}'), $(nproc) cores"

build-bench/bench/bench_download --url "$url" --ca "$work/ca.pem" --out "$work/out" \
    --size "$((size_mib * 1024 * 1024))" --md5 "$expected_md5" --rounds "$rounds" --parts 8 \
    --small-host "$small_host" --small-md5 "$work/small.md5" --small-curl-config "$work/small.curl" \
    --small-size "$((small_kib * 1024))" --small-threads 8
