#!/usr/bin/env bash
# POST /auth (sign-in) through the real binary against pgbench on the same
# PostgreSQL server in the same run:
#   ours   wrk -t4 -c64 (HTTP/1.1 keep-alive), each request signing in one of
#          10,000 accounts at random with its right password (one SELECT by
#          primary key, the password hash, a signed token, the JSON answer);
#   peer   pgbench -M prepared -c 10 running the same SELECT by primary key on
#          the same table (the pool of the service holds 10 connections too).
# Rounds alternate who runs first; the best of each side is compared. Prints
# both rates, ours/peer, and the service's CPU time per sign-in (user + system,
# all its threads); for reference, the same figures for GET /api/object-id,
# the HTTP path of the same binary without database or token work.
#
#   bench/auth/run.sh [seconds per run, default 10] [rounds, default 2]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD defaulting to
# build/RelWithDebInfo); BENCH_BIN=build/RelWithDebInfo/static/quelvaron measures the
# statically linked one.
# Needs: wrk, pgbench, python3, curl and a build (scripts/build) with the
# service and the test-server tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-2}
build=${BENCH_BUILD:-build/RelWithDebInfo}
bin=${BENCH_BIN:-$build/quelvaron}
servers_tool=$build/tests/support/qvn_test_servers
for f in "$bin" "$servers_tool"; do [ -x "$f" ] || { echo "build first: $f missing" >&2; exit 1; }; done
for t in wrk pgbench psql python3 curl; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

source bench/lib.sh
bench_scratch auth
start_service bench_auth
db=bench_auth
secret=bench-secret

# 10,000 accounts beside admin: user name N, password "password-N", stored as
# the service stores it (SHA-256 of password and secret, lower-case hex).
psql -q -h "$pg_host" -p "$pg_port" -U "$pg_user" -d "$db" >/dev/null <<EOF
INSERT INTO users (_id, data, _read_permission, _write_permission)
SELECT g::text, jsonb_build_object('nickname', 'user ' || g,
         'password', encode(sha256(convert_to('password-' || g || '$secret', 'UTF8')), 'hex'),
         'permissions', jsonb_build_array('staff')), 'root', 'root'
FROM generate_series(1, 10000) g;
VACUUM ANALYZE users;
EOF
check=$(curl -s -X POST http://127.0.0.1:$port/auth -d '{"username":"4711","password":"password-4711"}')
case "$check" in '{"token":"'*) ;; *) echo "sign-in does not work: $check" >&2; exit 1 ;; esac

cat > "$tmp/signin.lua" <<'EOF'
local counter = 0
setup = function(thread) counter = counter + 1; thread:set("id", counter) end
init = function() math.randomseed(os.time() * 100 + id) end
request = function()
  local n = math.random(1, 10000)
  return wrk.format("POST", "/auth", {["content-type"] = "application/json"},
    '{"username":"' .. n .. '","password":"password-' .. n .. '"}')
end
EOF
cat > "$tmp/select.sql" <<'EOF'
\set n random(1, 10000)
SELECT * FROM users WHERE _id = :n::text;
EOF

tick=$(getconf CLK_TCK)
ours() {  # [target] -- sets rps and us
  local a b out reqs
  a=$(cpu_ticks $our_pid)
  if [ $# -gt 0 ]; then
    out=$(wrk -t4 -c64 -d${secs}s http://127.0.0.1:$port$1 2>&1)
  else
    out=$(wrk -t4 -c64 -d${secs}s -s "$tmp/signin.lua" http://127.0.0.1:$port/auth 2>&1)
  fi
  b=$(cpu_ticks $our_pid)
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers: $out" >&2; exit 1; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  us=$(python3 -c "import sys; r=int(sys.argv[1]); print(f'{int(sys.argv[2])/int(sys.argv[3])*1e6/r:.1f}')" "$reqs" $((b - a)) "$tick")
}
peer() {  # sets tps
  tps=$(pgbench -n -M prepared -c 10 -T "$secs" -h "$pg_host" -p "$pg_port" -U "$pg_user" -f "$tmp/select.sql" "$db" 2>&1 |
        awk '/^tps = / {print $3}')
}
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }

echo "POST /auth sign-in vs pgbench -M prepared -c 10 (same SELECT by primary key), 10,000 accounts," \
     "${secs}s per run, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
all_ours=(); all_peer=(); all_us=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then peer; ours; else ours; peer; fi
  all_ours+=("$rps"); all_peer+=("$tps"); all_us+=("$us")
  printf 'round %d: ours %8.0f sign-ins/s (%s us CPU each) | pgbench %8.0f tps | ratio %.2f\n' \
    "$r" "$rps" "$us" "$tps" "$(python3 -c "print($rps/$tps)")"
done
ours /api/object-id
printf 'reference: GET /api/object-id %8.0f/s, %s us CPU each\n' "$rps" "$us"
bo=$(best "${all_ours[@]}"); bp=$(best "${all_peer[@]}")
printf 'sign-in: ours %.0f/s, pgbench -M prepared -c 10 %.0f/s, ratio %.2f (target >= 0.8); service CPU per sign-in %s us (per round)\n' \
  "$bo" "$bp" "$(python3 -c "print($bo/$bp)")" "${all_us[*]}"
