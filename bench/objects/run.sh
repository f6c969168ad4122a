#!/usr/bin/env bash
# The document routes through the real binary against pgbench running the same
# statements on the same PostgreSQL server and table in the same run. The
# collection `bench` holds 100,000 public documents; wrk runs 64 keep-alive
# connections (4 threads), pgbench -M prepared 10 clients (the service's pool
# holds 10 connections too):
#
#   get     GET /objects/bench/:id, a random id, JSON, identity; peer: the
#           SELECT by primary key, with one pgbench thread (-c 10) and with ten
#           (-c 10 -j 10, the database's own ceiling)
#   query   GET /objects/bench?filter={"Eq":["n",N]}&sort=+name&limit=20 for a
#           random N (100 matching documents), anonymous; peer: the same count
#           and page statements
#   put     PUT /objects/bench with one document of a random id (all exist, so
#           the overwrite check passes and the row is replaced); peer: the same
#           overwrite check and INSERT ... ON CONFLICT
#
# Rounds alternate who runs first; the best of each side is compared. Prints
# both rates, ours/peer, and the service's CPU time (user + system, all its
# threads), context switches and system calls per request; for reference the same
# figures for GET /api/object-id, the HTTP path of the binary without a statement.
#
#   bench/objects/run.sh [seconds per run, default 10] [rounds, default 2] [scenarios, default "get query put"]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD
# defaulting to build/RelWithDebInfo). BENCH_PERF=1 also records a CPU profile of
# the service during one more run of BENCH_PERF_SCENARIO (default get; perf record -g,
# kept in BENCH_PERF_OUT; BENCH_PERF_CALLGRAPH=dwarf for call chains through the
# service's own code) and prints where the time goes.
# BENCH_SYSCALLS=1 also prints the system calls per request by kind (to standard
# error), with the reads that found nothing to read.
# Needs: wrk, pgbench, psql, perf (for the system calls; optional), python3, curl
# and a build (scripts/build) with the service and the test-server tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-2}
scenarios=${3:-get query put}

source bench/lib.sh
bench_build
bench_tools wrk pgbench psql python3 curl
have_perf=false
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then have_perf=true; fi
bench_scratch objects
printf "[tables]\nbench = 'public'\n" > "$tmp/config.toml"
start_service bench_objects QVN_CONFIG_PATH="$tmp/config.toml"
db=bench_objects

# 100,000 documents: ids 1 .. 100000, a name, n (0 .. 999: 100 documents each),
# a list; an index on n so that the query's statements stay cheap.
psql -q -h "$pg_host" -p "$pg_port" -U "$pg_user" -d "$db" >/dev/null <<'EOF'
INSERT INTO bench (_id, data, _read_permission, _write_permission)
SELECT g::text, jsonb_build_object('name', 'item ' || g, 'n', g % 1000, 'tags', jsonb_build_array('a', 'b'),
         'score', g * 0.5), 'public', 'public'
FROM generate_series(1, 100000) g;
CREATE INDEX bench_n ON bench ((data#>'{n}'));
VACUUM ANALYZE bench;
EOF
token=$(curl -s -X POST http://127.0.0.1:$port/auth -d '{"username":"admin","password":"bench-password"}' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
check=$(curl -s http://127.0.0.1:$port/objects/bench/4711)
case "$check" in '{"_id":"4711","n":711,"name":"item 4711"'*) ;; *) echo "GET does not work: $check" >&2; exit 1 ;; esac

cat > "$tmp/get.lua" <<'EOF'
local counter = 0
setup = function(thread) counter = counter + 1; thread:set("id", counter) end
init = function() math.randomseed(os.time() * 100 + id) end
request = function() return wrk.format("GET", "/objects/bench/" .. math.random(1, 100000)) end
EOF
cat > "$tmp/query.lua" <<'EOF'
local counter = 0
setup = function(thread) counter = counter + 1; thread:set("id", counter) end
init = function() math.randomseed(os.time() * 100 + id) end
request = function()
  local filter = '%7B%22Eq%22%3A%5B%22n%22%2C' .. math.random(0, 999) .. '%5D%7D'
  return wrk.format("GET", "/objects/bench?filter=" .. filter .. "&sort=%2Bname&limit=20")
end
EOF
cat > "$tmp/put.lua" <<EOF
local counter = 0
setup = function(thread) counter = counter + 1; thread:set("id", counter) end
init = function() math.randomseed(os.time() * 100 + id) end
request = function()
  local n = math.random(1, 100000)
  return wrk.format("PUT", "/objects/bench", {["authorization"] = "Bearer $token", ["content-type"] = "application/json"},
    '[{"_id":"' .. n .. '","name":"item ' .. n .. '","n":' .. (n % 1000) .. ',"tags":["a","b"],"score":' .. (n / 2) .. '}]')
end
EOF
cat > "$tmp/object-id.lua" <<'EOF'
request = function() return wrk.format("GET", "/api/object-id") end
EOF
cat > "$tmp/get.sql" <<'EOF'
\set n random(1, 100000)
SELECT * FROM bench WHERE _id = :n::text;
EOF
cat > "$tmp/query.sql" <<'EOF'
\set n random(0, 999)
SELECT COUNT(*) FROM bench WHERE data#>'{n}' = :n::text::jsonb AND (_read_permission = 'public');
SELECT * FROM bench WHERE data#>'{n}' = :n::text::jsonb AND (_read_permission = 'public') ORDER BY data#>>'{name}' ASC LIMIT 20 OFFSET 0;
EOF
cat > "$tmp/put.sql" <<'EOF'
\set n random(1, 100000)
SELECT DISTINCT _write_permission FROM bench WHERE _id = ANY(ARRAY[:n::text]);
INSERT INTO bench (_id, data, _read_permission, _write_permission) VALUES (:n::text, jsonb_build_object('name', 'item ' || :n, 'n', :n % 1000, 'tags', jsonb_build_array('a', 'b'), 'score', :n * 0.5), 'public', 'public') ON CONFLICT (_id) DO UPDATE SET data = EXCLUDED.data, _updated_at = (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT RETURNING (xmax = 0) AS inserted;
EOF

tick=$(getconf CLK_TCK)
ctx_switches() {
  local t=0 task
  for task in /proc/$our_pid/task/*; do
    t=$((t + $(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$task/status" 2>/dev/null || echo 0)))
  done
  echo $t
}
ours() {  # scenario -- sets rps, us, cs, sc
  local a b c0 c1 out reqs perf_pid=""
  a=$(cpu_ticks $our_pid); c0=$(ctx_switches)
  if $have_perf; then
    local events=(-e raw_syscalls:sys_enter)
    if [ "${BENCH_SYSCALLS:-0}" = 1 ]; then
      local k
      for k in read recvfrom recvmsg write writev sendto sendmsg epoll_wait epoll_ctl setsockopt futex; do
        events+=(-e "syscalls:sys_enter_$k")
      done
      events+=(-e syscalls:sys_exit_recvfrom --filter 'ret == -11' -e syscalls:sys_exit_read --filter 'ret == -11')
    fi
    perf stat "${events[@]}" -p $our_pid -o "$tmp/perf.stat" -- sleep $((secs + 1)) >/dev/null 2>&1 &
    perf_pid=$!
  fi
  out=$(wrk -t4 -c64 -d${secs}s -s "$tmp/$1.lua" http://127.0.0.1:$port 2>&1)
  b=$(cpu_ticks $our_pid); c1=$(ctx_switches)
  [ -n "$perf_pid" ] && wait $perf_pid
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "failures: $out" >&2; exit 1; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  us=$(python3 -c "import sys; print(f'{int(sys.argv[2])/int(sys.argv[3])*1e6/int(sys.argv[1]):.1f}')" "$reqs" $((b - a)) "$tick")
  cs=$(python3 -c "import sys; print(f'{int(sys.argv[2])/int(sys.argv[1]):.2f}')" "$reqs" $((c1 - c0)))
  sc="-"
  if [ -n "$perf_pid" ]; then
    sc=$(python3 -c "import sys; print(f'{int(sys.argv[2].replace(\",\", \"\"))/int(sys.argv[1]):.1f}')" "$reqs" \
         "$(awk '/raw_syscalls:sys_enter/ {print $1}' "$tmp/perf.stat")")
    if [ "${BENCH_SYSCALLS:-0}" = 1 ]; then
      # Per request by kind; the sys_exit lines count reads that found nothing (EAGAIN).
      awk -v n="$reqs" '/syscalls:sys_(enter|exit)_/ {gsub(",", "", $1); printf "  %-34s %.3f\n", $2, $1 / n}' "$tmp/perf.stat" >&2
    fi
  fi
}
peer() {  # scenario threads -- sets tps
  tps=$(pgbench -n -M prepared -c 10 -j "$2" -T "$secs" -h "$pg_host" -p "$pg_port" -U "$pg_user" -f "$tmp/$1.sql" "$db" 2>&1 |
        awk '/^tps = / {print $3}')
  [ -n "$tps" ] || { echo "pgbench failed ($1)" >&2; exit 1; }
}
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }

echo "document routes vs pgbench -M prepared, 100,000 documents, ${secs}s per run, $(nproc) cores," \
     "load average $(cut -d' ' -f1 /proc/loadavg)"
summary=()
for s in $scenarios; do
  all_ours=(); all_peer=(); all_peer10=(); all_us=()
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) = 1 ]; then peer $s 1; p1=$tps; ours $s; else ours $s; peer $s 1; p1=$tps; fi
    p10=-
    if [ $s = get ]; then peer $s 10; p10=$tps; all_peer10+=("$p10"); fi
    all_ours+=("$rps"); all_peer+=("$p1"); all_us+=("$us")
    printf '%-5s round %d: ours %8.0f/s (%s us CPU, %s context switches, %s system calls per request) | pgbench -c 10 %8.0f tps | -j 10 %s\n' \
      "$s" "$r" "$rps" "$us" "$cs" "$sc" "$p1" "$p10"
  done
  bo=$(best "${all_ours[@]}"); bp=$(best "${all_peer[@]}")
  line=$(printf '%-5s ours %.0f/s, pgbench -c 10 %.0f/s, ratio %s' "$s" "$bo" "$bp" "$(ratio "$bo" "$bp")")
  if [ $s = get ]; then
    bp10=$(best "${all_peer10[@]}")
    line+=$(printf '; pgbench -c 10 -j 10 %.0f/s, ratio %s' "$bp10" "$(ratio "$bo" "$bp10")")
  fi
  summary+=("$line; service CPU per request ${all_us[*]} us")
done
printf '%s\n' "${summary[@]}"
# The HTTP path of the same binary without statements or documents, for reference.
ours object-id
printf 'reference: GET /api/object-id %.0f/s, %s us CPU, %s context switches, %s system calls per request\n' \
  "$rps" "$us" "$cs" "$sc"

if [ "${BENCH_PERF:-0}" = 1 ] && $have_perf; then
  # The profile stays in BENCH_PERF_OUT for a closer look (perf report -i ...).
  data=${BENCH_PERF_OUT:-/tmp/qvn-bench-objects.perf.data}
  perf record -q --call-graph "${BENCH_PERF_CALLGRAPH:-fp}" -p $our_pid -o "$data" -- sleep "$secs" >/dev/null 2>&1 &
  rec=$!
  wrk -t4 -c64 -d${secs}s -s "$tmp/${BENCH_PERF_SCENARIO:-get}.lua" http://127.0.0.1:$port >/dev/null 2>&1
  wait $rec || true
  echo "${BENCH_PERF_SCENARIO:-get} profile ($data): share by object, then the leading functions"
  perf report -i "$data" --no-children --sort dso -g none --stdio 2>/dev/null | grep '%' | head -12
  perf report -i "$data" --no-children --sort dso,symbol -g none --percent-limit 0.7 --stdio 2>/dev/null |
    grep '%' | cut -c1-150 | head -40
fi
