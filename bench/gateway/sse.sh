#!/usr/bin/env bash
# /web-sse fan-out through the real binary: bench_sse_fanout is the upstream
# event source of one relay and 10,000 HTTP/1.1 clients of GET /web-sse; for
# each of 100 events it prints the time from the upstream's write until the
# last client has read it (p50/p99/max), and the service's resident memory
# per connected client, over several rounds (the memory must stay flat).
#
#   bench/gateway/sse.sh [clients, default 10000] [events, default 100] [rounds, default 3]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD
# defaulting to build/RelWithDebInfo). Needs a build (scripts/build) with the
# service, the test-server tool and bench/gateway.
set -euo pipefail
cd "$(dirname "$0")/../.."
clients=${1:-10000}
events=${2:-100}
rounds=${3:-3}

source bench/lib.sh
bench_build "${BENCH_BUILD:-build/RelWithDebInfo}/bench/gateway/bench_sse_fanout"
fanout=$build/bench/gateway/bench_sse_fanout
bench_scratch sse
take_port; upstream=$REPLY
printf '[proxies.src]\nurl = "http://127.0.0.1:%s"\nusername = "bench"\npassword = "bench"\nsse = ["events"]\n' \
  "$upstream" > "$tmp/config.toml"

ulimit -n "$(ulimit -Hn)"
"$fanout" --upstream-port "$upstream" --service-file "$tmp/service" \
  --clients "$clients" --events "$events" --rounds "$rounds" > "$tmp/fanout.log" 2>&1 & fan_pid=$!; pids+=($fan_pid)
for _ in $(seq 100); do grep -q "upstream listening" "$tmp/fanout.log" 2>/dev/null && break; sleep 0.1; done
start_service bench_sse QVN_CONFIG_PATH="$tmp/config.toml"
echo "$our_pid $port" > "$tmp/service"

echo "/web-sse fan-out: $clients clients, $events events per round, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
status=0
wait $fan_pid || status=$?
grep -v "upstream listening" "$tmp/fanout.log"
exit $status
