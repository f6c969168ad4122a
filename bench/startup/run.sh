#!/usr/bin/env bash
# Start-up time of the service: from exec until its HTTP port accepts a
# connection, against a database whose tables already exist (the first start,
# which creates them, is not counted) and the S3 test server, logging nothing.
# Each binary given is started ROUNDS times in turn; the median and the range
# are printed per binary.
#
#   bench/startup/run.sh [rounds=20] [binary...]
#
# Default binaries: build/RelWithDebInfo/quelvaron (dynamic) and
# build/RelWithDebInfo/static/quelvaron (static), when built.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-20}
shift || true
source bench/lib.sh
bench_build
bench_tools python3 psql curl
bins=("$@")
if [ ${#bins[@]} -eq 0 ]; then
  bins=("$build/quelvaron")
  [ -x "$build/static/quelvaron" ] && bins+=("$build/static/quelvaron")
fi
bench_scratch startup
start_service bench_startup  # creates the tables once
kill "$our_pid"; wait "$our_pid" 2>/dev/null || true
s3_uri="http://$(state s3.access_key):$(state s3.secret_key)@$(state s3.host):$(state s3.port)/?bucket=bench-startup"
python3 - "$rounds" "$db_uri" "$s3_uri" "$tmp" "${bins[@]}" <<'PY'
import os, socket, statistics, subprocess, sys, time
rounds, db_uri, s3_uri, www = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
bins = sys.argv[5:]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def once(binary):
    port = free_port()
    env = {"PATH": os.environ["PATH"], "QVN_LOG": "off", "QVN_AUTH_SECRET": "bench-secret",
           "QVN_AUTH_DEFAULT_PASSWORD": "bench-password", "QVN_DB_URI": db_uri, "QVN_S3_URI": s3_uri,
           "QVN_CONFIG_PATH": "/nonexistent/bench.toml", "QVN_WWW_PATH": www, "QVN_HTTP_PORT": str(port)}
    t0 = time.monotonic()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return (time.monotonic() - t0) * 1000
            except OSError:
                if p.poll() is not None:
                    sys.exit(f"{binary} ended with status {p.returncode}")
                time.sleep(0.0005)
            if time.monotonic() - t0 > 60:
                sys.exit(f"{binary} did not listen within 60 s")
    finally:
        p.terminate(); p.wait()

times = {b: [] for b in bins}
for _ in range(rounds):
    for b in bins:
        times[b].append(once(b))
for b in bins:
    t = times[b]
    print(f"{b}: start-up median {statistics.median(t):.1f} ms (min {min(t):.1f}, max {max(t):.1f}, {len(t)} starts)")
PY
