# Shared by the benchmark scripts that run the real binary. Source it from the
# repository root with `servers_tool` set, then call bench_scratch NAME:
#   tmp         a scratch folder, removed at exit together with every process
#               listed in `pids` and the test servers started with
#               start_test_servers (their state file is $tmp/servers.state)
#   take_port   sets REPLY to a free loopback port below the ephemeral range
#   state KEY   a value of the test servers' state file (pg.port, s3.host, ...)
#   cpu_ticks P...  user + system clock ticks of the processes (all threads)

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
