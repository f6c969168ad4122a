# Shared by the benchmark scripts that run the real binary. Source it from the
# repository root with `servers_tool` set, then call bench_scratch NAME:
#   tmp         a scratch folder, removed at exit together with every process
#               listed in `pids` and the test servers started with
#               start_test_servers (their state file is $tmp/servers.state)
#   take_port   sets REPLY to a free loopback port below the ephemeral range
#   state KEY   a value of the test servers' state file (pg.port, s3.host, ...)
#   cpu_ticks P...  user + system clock ticks of the processes (all threads)
#   start_service DB [NAME=VALUE...]  the test servers, a database DB on them
#               and the service ($bin) against it on a free port, logging
#               nothing, secrets bench-secret / bench-password, an empty web
#               root, no configuration file unless a setting names one; waits
#               until it answers. Sets pg_host, pg_port, pg_user, db_uri, port
#               and our_pid.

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
