#!/usr/bin/env bash
# HTTP server benchmark against nginx on loopback: a fixed 2 KB answer from
# memory (ours) vs the same file from nginx (access log off, sendfile on,
# worker_processes auto), one run each, ratios printed.
#   bench/http_server/run.sh [seconds per run, default 10]
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light), openssl, python3,
# and a build (scripts/build) with build/RelWithDebInfo/bench/http_server/bench_http_server.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
bin=${BENCH_BIN:-build/RelWithDebInfo/bench/http_server/bench_http_server}
[ -x "$bin" ] || { echo "build first: $bin missing" >&2; exit 1; }
for t in wrk h2load nginx openssl python3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

tmp=$(mktemp -d /tmp/qvn-bench-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Ports: ours plain / TLS, nginx plain h1 / plain h2 / TLS (h1 and h2 by ALPN).
base=$((20000 + RANDOM % 20000))
our=$base; our_tls=$((base + 1)); ngx=$((base + 2)); ngx_h2=$((base + 3)); ngx_tls=$((base + 4))

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost >/dev/null 2>&1
head -c 1536 /dev/urandom | base64 -w0 | head -c 2048 > "$tmp/index.html"
mkdir -p "$tmp/www" && cp "$tmp/index.html" "$tmp/www/index.html"
chmod -R a+rX "$tmp"  # nginx workers run as an unprivileged user

cat > "$tmp/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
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
nginx -c "$tmp/nginx.conf" -p "$tmp" & pids+=($!)
"$bin" --addr 127.0.0.1:$our --file "$tmp/index.html" > "$tmp/our.log" 2>&1 & pids+=($!)
"$bin" --addr 127.0.0.1:$our_tls --file "$tmp/index.html" --cert "$tmp/cert.pem" --key "$tmp/key.pem" > "$tmp/our_tls.log" 2>&1 & pids+=($!)
our_pid=${pids[1]}; our_tls_pid=${pids[2]}
sleep 1
curl -sf -o /dev/null http://127.0.0.1:$our/ && curl -sf -o /dev/null http://127.0.0.1:$ngx/index.html || { echo "servers did not start" >&2; cat "$tmp"/*.log >&2; exit 1; }

# Each run prints the requests per second and the CPU time the server used per
# request (user + system, all its threads or worker processes): on a busy
# machine the second figure is the steadier one.
cpu_ticks() {
  local t=0 p task s
  for p in "$@"; do
    for task in /proc/$p/task/*; do
      s=($(sed 's/.*) //' "$task/stat")); t=$((t + s[11] + s[12]))
    done
  done
  echo $t
}
tick=$(getconf CLK_TCK)
# run_load PIDS -- load-command...: sets rps and us (CPU microseconds per request).
run_load() {
  local pids=() out a b reqs
  while [ "$1" != "--" ]; do pids+=("$1"); shift; done; shift
  a=$(cpu_ticks "${pids[@]}")
  out=$("$@" 2>/dev/null)
  b=$(cpu_ticks "${pids[@]}")
  case "$1" in
    wrk) rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); reqs=$(awk '/requests in/ {print $1}' <<<"$out") ;;
    h2load) rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"); reqs=$(awk '/^requests:/ {print $8}' <<<"$out") ;;
  esac
  us=$(python3 -c "import sys; r=int(sys.argv[1] or 0); print(f'{int(sys.argv[2])/int(sys.argv[3])*1e6/r:.1f}' if r else 'n/a')" "${reqs:-0}" $((b - a)) "$tick")
}
ratio() { python3 -c "import sys; a, b = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
ngx_pids=$(pgrep -P "${pids[0]}" | tr '\n' ' ')
compare() {  # label our-url nginx-url load-command...
  local label=$1 ou=$2 nu=$3; shift 3
  run_load "$our_pids" -- "$@" "$ou"; local ors=$rps ous=$us
  run_load $ngx_pids -- "$@" "$nu"; local nrs=$rps nus=$us
  printf '%-28s ours %9.0f req/s %6s us/req | nginx %9.0f req/s %6s us/req | ratio %s (CPU per request: nginx/ours %s)\n' \
    "$label" "$ors" "$ous" "$nrs" "$nus" "$(ratio "$ors" "$nrs")" "$(ratio "$nus" "$ous")"
}

echo "HTTP server vs nginx, 2 KB answer, loopback, ${secs}s per run, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
our_pids=$our_pid
compare "HTTP/1.1 keep-alive (wrk 64)" http://127.0.0.1:$our/index.html http://127.0.0.1:$ngx/index.html wrk -t4 -c64 -d${secs}s
compare "h2c (h2load 16x32)" http://127.0.0.1:$our/index.html http://127.0.0.1:$ngx_h2/index.html h2load -t4 -c16 -m32 -D "$secs"
our_pids=$our_tls_pid
compare "HTTPS/1.1 (wrk 64)" https://127.0.0.1:$our_tls/index.html https://127.0.0.1:$ngx_tls/index.html wrk -t4 -c64 -d${secs}s
compare "h2 over TLS (h2load 16x32)" https://127.0.0.1:$our_tls/index.html https://127.0.0.1:$ngx_tls/index.html h2load -t4 -c16 -m32 -D "$secs"

# 10,000 idle keep-alive connections: each sends one request, reads the
# answer, then stays open; the server's resident memory is sampled while they
# are held.
python3 - "$our" "$our_pid" <<'EOF'
import socket, sys, time, resource
port, pid = int(sys.argv[1]), sys.argv[2]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
def rss():
    with open(f"/proc/{pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1]) // 1024
n, socks, req = 10000, [], b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
before = rss()
deadline = time.time() + 120
for i in range(n):
    if time.time() > deadline: break
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got or len(got) < 2048:
        chunk = s.recv(65536)
        if not chunk: break
        got += chunk
    socks.append(s)
held = len(socks)
samples = [rss()]
for _ in range(5):
    time.sleep(2)
    samples.append(rss())
alive = 0
for s in socks[:: max(1, held // 200)]:
    s.sendall(req)
    alive += 1 if s.recv(65536) else 0
print(f"idle keep-alive: {held} connections held; server RSS {before} MiB before, "
      f"{' / '.join(str(x) for x in samples)} MiB while held (every 2 s); "
      f"{alive} of {len(socks[:: max(1, held // 200)])} sampled still answer")
for s in socks: s.close()
EOF
