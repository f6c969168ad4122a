#!/usr/bin/env bash
# The gateway against nginx's proxy_pass on loopback, both in front of one
# upstream nginx serving a 2 KB index.html: GET /proxies/up/index.html through
# the real binary (QVN_LOG=off, its own throwaway PostgreSQL and S3 test
# server) and GET /index.html through nginx (proxy_pass to an upstream block
# with keepalive, proxy_http_version 1.1), HTTP/1.1 keep-alive on both legs,
# wrk -t4 -c64, one run each, back to back, the ratio printed. The proxying
# nginx runs as many worker processes as the service has event loops (one per
# core); the upstream nginx is the same process for both.
#
#   bench/gateway/run.sh [seconds per run, default 10] [rounds, default 1]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD
# defaulting to build/RelWithDebInfo). Needs: wrk, nginx (nginx-light), curl,
# python3 and a build (scripts/build) with the service and the test-server tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-1}

source bench/lib.sh
bench_build
bench_tools wrk nginx python3 curl
bench_scratch gateway
take_port; upstream=$REPLY; take_port; ngx=$REPLY
threads=$(nproc)

mkdir -p "$tmp/www"
head -c 1536 /dev/urandom | base64 -w0 | head -c 2048 > "$tmp/www/index.html"
chmod -R a+rX "$tmp"  # nginx workers run as an unprivileged user

nginx_conf() {  # name body
  cat > "$tmp/$1.conf" <<CONF
worker_processes $2;
daemon off;
pid $tmp/$1.pid;
error_log $tmp/$1-error.log;
worker_rlimit_nofile 30000;
events { worker_connections 20000; }
http {
  access_log off;
  default_type text/plain;
  client_body_temp_path $tmp/$1-body; proxy_temp_path $tmp/$1-proxy; fastcgi_temp_path $tmp/$1-fcgi;
  uwsgi_temp_path $tmp/$1-uwsgi; scgi_temp_path $tmp/$1-scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  $3
}
CONF
}
nginx_conf upstream auto "sendfile on; server { listen 127.0.0.1:$upstream; root $tmp/www; }"
nginx_conf proxy "$threads" "upstream backend { server 127.0.0.1:$upstream; keepalive 256; keepalive_requests 100000000; keepalive_timeout 300s; }
  server { listen 127.0.0.1:$ngx; location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
nginx -c "$tmp/upstream.conf" -p "$tmp" & pids+=($!)
nginx -c "$tmp/proxy.conf" -p "$tmp" & pids+=($!); ngx_master=$!

printf '[proxies.up]\nurl = "http://127.0.0.1:%s"\n' "$upstream" > "$tmp/config.toml"
ulimit -n "$(ulimit -Hn)"
start_service bench_gateway QVN_CONFIG_PATH="$tmp/config.toml"
our=$port

ours=http://127.0.0.1:$our/proxies/up/index.html
theirs=http://127.0.0.1:$ngx/index.html
up=false
for _ in $(seq 600); do
  if curl -sf -o /dev/null "$ours" && curl -sf -o /dev/null "$theirs"; then up=true; break; fi
  kill -0 $our_pid 2>/dev/null || break
  sleep 0.1
done
$up || { echo "servers did not start" >&2; cat "$tmp"/*.log >&2; exit 1; }
for u in "$ours" "$theirs"; do
  cmp -s <(curl -s "$u") "$tmp/www/index.html" || { echo "$u is not index.html" >&2; exit 1; }
done
ngx_pids=$(pgrep -P "$ngx_master" | tr '\n' ' ')

echo "GET 2 KB through the gateway vs nginx proxy_pass, loopback, ${secs}s per run, $(nproc) cores," \
  "$threads proxy workers, load average $(cut -d' ' -f1 /proc/loadavg)"
for r in $(seq "$rounds"); do
  # Rounds alternate who runs first.
  if [ $((r % 2)) = 1 ]; then
    run_load $our_pid -- wrk -t4 -c64 -d${secs}s "$ours"; ors=$rps ous=$us
    run_load $ngx_pids -- wrk -t4 -c64 -d${secs}s "$theirs"; nrs=$rps nus=$us
  else
    run_load $ngx_pids -- wrk -t4 -c64 -d${secs}s "$theirs"; nrs=$rps nus=$us
    run_load $our_pid -- wrk -t4 -c64 -d${secs}s "$ours"; ors=$rps ous=$us
  fi
  printf 'HTTP/1.1 keep-alive (wrk 64)  ours %9.0f req/s %6s us/req | nginx %9.0f req/s %6s us/req | ratio %s (CPU per request: nginx/ours %s)\n' \
    "$ors" "$ous" "$nrs" "$nus" "$(ratio "$ors" "$nrs")" "$(ratio "$nus" "$ous")"
done
