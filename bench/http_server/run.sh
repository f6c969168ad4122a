#!/usr/bin/env bash
# The service's web root against nginx on loopback: GET / answered with a 2 KB
# index.html by the real binary (QVN_LOG=off, its own throwaway PostgreSQL and
# S3 test server) and by nginx (access log off, sendfile on, worker_processes
# auto) serving the same file, one run each, back to back, ratios printed:
#   HTTP/1.1 keep-alive   wrk -t4 -c64
#   h2c prior knowledge   h2load -t4 -c16 -m32
#   HTTPS/1.1 and h2      the same loads over TLS, one certificate for both
# Then 10,000 idle keep-alive connections are held against the binary and its
# resident memory is sampled (it must stay flat).
#
#   bench/http_server/run.sh [seconds per run, default 10]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD defaulting to
# build/RelWithDebInfo); BENCH_BIN=build/RelWithDebInfo/static/quelvaron measures the
# statically linked one.
# BENCH_STANDALONE=1 adds the same comparisons for bench_http_server, the bare
# lib/http server with a fixed answer (no router, CORS layer or web root).
# BENCH_IDLE_ROUNDS (default 3) sets how often the idle set is re-sampled.
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light), openssl, python3,
# curl and a build (scripts/build) with the service and the test-server tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
build=${BENCH_BUILD:-build/RelWithDebInfo}
bin=${BENCH_BIN:-$build/quelvaron}
servers_tool=$build/tests/support/qvn_test_servers
standalone=$build/bench/http_server/bench_http_server
for f in "$bin" "$servers_tool"; do [ -x "$f" ] || { echo "build first: $f missing" >&2; exit 1; }; done
for t in wrk h2load nginx openssl python3 curl; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

source bench/lib.sh
bench_scratch http
take_port; our=$REPLY; take_port; our_tls=$REPLY
take_port; ngx=$REPLY; take_port; ngx_h2=$REPLY; take_port; ngx_tls=$REPLY
take_port; sa=$REPLY; take_port; sa_tls=$REPLY

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost >/dev/null 2>&1
mkdir -p "$tmp/www"
head -c 1536 /dev/urandom | base64 -w0 | head -c 2048 > "$tmp/www/index.html"
chmod -R a+rX "$tmp"  # nginx workers run as an unprivileged user

# The database and object store the binary needs at start-up.
start_test_servers
db_uri="postgres://$(state pg.superuser)@$(state pg.host):$(state pg.port)/postgres"
s3_uri="http://$(state s3.access_key):$(state s3.secret_key)@$(state s3.host):$(state s3.port)/?bucket=bench-http"

cat > "$tmp/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
worker_rlimit_nofile 30000;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:$ngx; root $tmp/www; }
  server { listen 127.0.0.1:$ngx_h2 http2; root $tmp/www; }
  server { listen 127.0.0.1:$ngx_tls ssl http2; ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem; root $tmp/www; }
}
EOF
nginx -c "$tmp/nginx.conf" -p "$tmp" & pids+=($!); ngx_master=$!

ulimit -n "$(ulimit -Hn)"
env -i PATH="$PATH" QVN_LOG=off QVN_AUTH_SECRET=bench-secret QVN_AUTH_DEFAULT_PASSWORD=bench-password \
  QVN_DB_URI="$db_uri" QVN_S3_URI="$s3_uri" QVN_CONFIG_PATH=/nonexistent/bench.toml QVN_WWW_PATH="$tmp/www" \
  QVN_HTTP_PORT=$our QVN_HTTPS_PORT=$our_tls QVN_USE_HTTPS=true \
  QVN_HTTPS_CERT_PATH="$tmp/cert.pem" QVN_HTTPS_KEY_PATH="$tmp/key.pem" \
  "$bin" > "$tmp/our.log" 2>&1 & pids+=($!); our_pid=$!
if [ "${BENCH_STANDALONE:-0}" = 1 ]; then
  [ -x "$standalone" ] || { echo "build first: $standalone missing" >&2; exit 1; }
  "$standalone" --addr 127.0.0.1:$sa --file "$tmp/www/index.html" > "$tmp/sa.log" 2>&1 & pids+=($!); sa_pid=$!
  "$standalone" --addr 127.0.0.1:$sa_tls --file "$tmp/www/index.html" --cert "$tmp/cert.pem" --key "$tmp/key.pem" \
    > "$tmp/sa_tls.log" 2>&1 & pids+=($!); sa_tls_pid=$!
fi
up=false
for _ in $(seq 600); do
  if curl -sf -o /dev/null http://127.0.0.1:$our/ && curl -skf -o /dev/null https://127.0.0.1:$our_tls/ &&
     curl -sf -o /dev/null http://127.0.0.1:$ngx/index.html; then up=true; break; fi
  kill -0 $our_pid 2>/dev/null || break
  sleep 0.1
done
$up || { echo "servers did not start" >&2; cat "$tmp"/*.log >&2; exit 1; }
cmp -s <(curl -s http://127.0.0.1:$our/) "$tmp/www/index.html" || { echo "GET / is not index.html" >&2; exit 1; }

# Each run prints the requests per second and the CPU time the server used per
# request (user + system, all its threads or worker processes): on a busy
# machine the second figure is the steadier one.
tick=$(getconf CLK_TCK)
# run_load PIDS -- load-command...: sets rps and us (CPU microseconds per request).
run_load() {
  local pids=() out a b reqs
  while [ "$1" != "--" ]; do pids+=("$1"); shift; done; shift
  a=$(cpu_ticks "${pids[@]}")
  out=$("$@" 2>/dev/null)
  b=$(cpu_ticks "${pids[@]}")
  case "$1" in
    wrk) rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); reqs=$(awk '/requests in/ {print $1}' <<<"$out")
         if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers: $out" >&2; fi ;;
    h2load) rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"); reqs=$(awk '/^status codes:/ {print $3}' <<<"$out") ;;
  esac
  us=$(python3 -c "import sys; r=int(sys.argv[1] or 0); print(f'{int(sys.argv[2])/int(sys.argv[3])*1e6/r:.1f}' if r else 'n/a')" "${reqs:-0}" $((b - a)) "$tick")
}
ratio() { python3 -c "import sys; a, b = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
ngx_pids=$(pgrep -P "$ngx_master" | tr '\n' ' ')
compare() {  # label our-pid our-url nginx-url load-command...
  local label=$1 op=$2 ou=$3 nu=$4; shift 4
  run_load $op -- "$@" "$ou"; local ors=$rps ous=$us
  run_load $ngx_pids -- "$@" "$nu"; local nrs=$rps nus=$us
  printf '%-34s ours %9.0f req/s %6s us/req | nginx %9.0f req/s %6s us/req | ratio %s (CPU per request: nginx/ours %s)\n' \
    "$label" "$ors" "$ous" "$nrs" "$nus" "$(ratio "$ors" "$nrs")" "$(ratio "$nus" "$ous")"
}
suite() {  # name pid plain-port tls-port
  local n=$1 p=$2 pl=$3 tl=$4
  compare "$n HTTP/1.1 keep-alive (wrk 64)" $p http://127.0.0.1:$pl/ http://127.0.0.1:$ngx/ wrk -t4 -c64 -d${secs}s
  compare "$n h2c (h2load 16x32)" $p http://127.0.0.1:$pl/ http://127.0.0.1:$ngx_h2/ h2load -t4 -c16 -m32 -D "$secs"
  compare "$n HTTPS/1.1 (wrk 64)" $p https://127.0.0.1:$tl/ https://127.0.0.1:$ngx_tls/ wrk -t4 -c64 -d${secs}s
  compare "$n h2 over TLS (h2load 16x32)" $p https://127.0.0.1:$tl/ https://127.0.0.1:$ngx_tls/ h2load -t4 -c16 -m32 -D "$secs"
}

echo "GET / (2 KB index.html) vs nginx, loopback, ${secs}s per run, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
suite service $our_pid $our $our_tls
if [ "${BENCH_STANDALONE:-0}" = 1 ]; then
  # The bare server: one process per listener, so the TLS rows use the second.
  compare "bare HTTP/1.1 keep-alive (wrk 64)" $sa_pid http://127.0.0.1:$sa/ http://127.0.0.1:$ngx/ wrk -t4 -c64 -d${secs}s
  compare "bare h2c (h2load 16x32)" $sa_pid http://127.0.0.1:$sa/ http://127.0.0.1:$ngx_h2/ h2load -t4 -c16 -m32 -D "$secs"
  compare "bare HTTPS/1.1 (wrk 64)" $sa_tls_pid https://127.0.0.1:$sa_tls/ https://127.0.0.1:$ngx_tls/ wrk -t4 -c64 -d${secs}s
  compare "bare h2 over TLS (h2load 16x32)" $sa_tls_pid https://127.0.0.1:$sa_tls/ https://127.0.0.1:$ngx_tls/ h2load -t4 -c16 -m32 -D "$secs"
fi

# 10,000 idle keep-alive connections against the service: each sends one
# request, reads the answer, then stays open. The resident memory is sampled
# after warm-up and in rounds while they are held (a sampled part of them
# makes one more request each round); growth beyond 10% fails the check.
python3 - "$our" "$our_pid" "${BENCH_IDLE_ROUNDS:-3}" <<'EOF'
import socket, sys, time, resource
port, pid, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
def rss():
    with open(f"/proc/{pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1]) / 1024
req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
def ask(s):
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got or len(got) < 2048:
        chunk = s.recv(65536)
        if not chunk:
            return False
        got += chunk
    return True
n, socks = 10000, []
before = rss()
deadline = time.time() + 180
for i in range(n):
    if time.time() > deadline: break
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if ask(s):
        socks.append(s)
held = len(socks)
time.sleep(2)
warm = rss()
samples = []
for _ in range(rounds):
    sampled = socks[:: max(1, held // 500)]
    alive = sum(1 for s in sampled if ask(s))
    time.sleep(2)
    samples.append(rss())
growth = (max(samples) - warm) / warm * 100 if samples else 0
print(f"idle keep-alive: {held} of {n} connections held; service RSS {before:.0f} MiB before, {warm:.0f} MiB after "
      f"warm-up, {' / '.join(f'{x:.0f}' for x in samples)} MiB in later rounds (growth {growth:+.1f}%, "
      f"{alive} of {len(sampled)} sampled still answer)")
for s in socks: s.close()
sys.exit(0 if held == n and growth <= 10 else 1)
EOF
