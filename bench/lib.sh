# Shared by the benchmark scripts that run the real binary. Source it from the
# repository root, call bench_build (and bench_tools), then bench_scratch NAME:
#   bench_build EXTRA...  sets build ($BENCH_BUILD, default build/RelWithDebInfo),
#               bin ($BENCH_BIN, default $build/quelvaron) and servers_tool, and
#               stops unless they and the EXTRA executables exist
#   bench_tools CMD...  stops unless every command is installed
#   tmp         a scratch folder, removed at exit together with every process
#               listed in `pids` and the test servers started with
#               start_test_servers (their state file is $tmp/servers.state)
#   take_port   sets REPLY to a free loopback port below the ephemeral range
#   state KEY   a value of the test servers' state file (pg.port, s3.host, ...)
#   cpu_ticks P...  user + system clock ticks of the processes (all threads)
#   run_load P... -- LOAD...  runs a wrk or h2load command against the processes P;
#               sets rps and us (their CPU microseconds per request)
#   ratio A B   A/B with two decimals
#   start_service DB [NAME=VALUE...]  the test servers, a database DB on them
#               and the service ($bin) against it on a free port, logging
#               nothing, secrets bench-secret / bench-password, an empty web
#               root, no configuration file unless a setting names one; waits
#               until it answers. Sets pg_host, pg_port, pg_user, db_uri, port
#               and our_pid.

bench_build() {
  build=${BENCH_BUILD:-build/RelWithDebInfo}
  bin=${BENCH_BIN:-$build/quelvaron}
  servers_tool=$build/tests/support/qvn_test_servers
  local f
  for f in "$bin" "$servers_tool" "$@"; do [ -x "$f" ] || { echo "build first: $f missing" >&2; exit 1; }; done
}
bench_tools() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
}

bench_scratch() {
  tmp=$(mktemp -d "/tmp/qvn-bench-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -f "$tmp/servers.state" ] && "$servers_tool" stop "$tmp/servers.state" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
next_port=$((10000 + RANDOM % 20000))
take_port() {
  while ! port_free $next_port; do next_port=$((next_port + 1)); done
  REPLY=$next_port; next_port=$((next_port + 1))
}

start_test_servers() {
  "$servers_tool" start "$tmp/servers.state" > "$tmp/servers.log" 2>&1 || { cat "$tmp/servers.log" >&2; exit 1; }
}
state() { sed -n "s/^$1=//p" "$tmp/servers.state"; }

cpu_ticks() {
  local t=0 p task s
  for p in "$@"; do
    for task in /proc/$p/task/*; do
      s=($(sed 's/.*) //' "$task/stat" 2>/dev/null || echo)); t=$((t + ${s[11]:-0} + ${s[12]:-0}))
    done
  done
  echo $t
}

# Each run prints the requests per second and the CPU time the server used per
# request (user + system, all its threads or worker processes): on a busy
# machine the second figure is the steadier one.
# run_load PIDS -- load-command...: sets rps and us (CPU microseconds per request).
tick=$(getconf CLK_TCK)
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
start_service() {
  local db=$1
  shift
  take_port; port=$REPLY
  start_test_servers
  pg_host=$(state pg.host); pg_port=$(state pg.port); pg_user=$(state pg.superuser)
  psql -q -h "$pg_host" -p "$pg_port" -U "$pg_user" -d postgres -c "CREATE DATABASE $db" >/dev/null
  db_uri="postgres://$pg_user@$pg_host:$pg_port/$db"
  local s3_uri="http://$(state s3.access_key):$(state s3.secret_key)@$(state s3.host):$(state s3.port)/?bucket=${db//_/-}"
  env -i PATH="$PATH" QVN_LOG=off QVN_AUTH_SECRET=bench-secret QVN_AUTH_DEFAULT_PASSWORD=bench-password \
    QVN_DB_URI="$db_uri" QVN_S3_URI="$s3_uri" QVN_CONFIG_PATH=/nonexistent/bench.toml QVN_WWW_PATH="$tmp" \
    QVN_HTTP_PORT=$port "$@" "$bin" > "$tmp/our.log" 2>&1 & pids+=($!); our_pid=$!
  local up=false
  for _ in $(seq 600); do
    if curl -s -o /dev/null -X OPTIONS http://127.0.0.1:$port/; then up=true; break; fi
    kill -0 $our_pid 2>/dev/null || break
    sleep 0.1
  done
  $up || { echo "service did not start" >&2; cat "$tmp/our.log" >&2; exit 1; }
}
