#!/usr/bin/env bash
# File storage through the real binary against the same requests sent straight
# to the S3 test server (tools/s3, the store the service itself talks to), in
# the same run, with the same client (wrk, HTTP/1.1 keep-alive) and the same
# number of connections:
#
#   get     GET /files/bench/1mib.bin, a 1 MiB object; peer: GetObject of that
#           object, straight to the store
#   put     PUT /files/bench/up/NN.bin with a 1 MiB body (64 keys in turn);
#           peer: PutObject of the same keys and bodies, straight to the store
#   memory  the service's resident memory (VmRSS, sampled every 0.1 s) while
#           64 downloads of the object run at once: rounds of wrk -c64, then
#           64 slow readers (curl --limit-rate) that keep every download in
#           flight for seconds, so that a service reading the store faster than
#           its clients read would hold whole objects
#
# The store checks SigV4 on every request. wrk cannot sign each request, so
# the direct requests carry a signature made just before each run
# (bench/files/sign.py, botocore): the same Authorization-header form, signed
# fields and payload hash as the service's own requests (the empty body's hash
# for GET, UNSIGNED-PAYLOAD for PUT, as the service streams its uploads),
# repeated for the run (the store takes a signature for 15 minutes). The store
# then does the same work per request on both sides, and the load client, its
# connections and the bodies are the same. The store (one Node.js process) is
# the ceiling on both sides; the ratios say how much of it the service keeps.
#
# Rounds alternate who runs first; the best of each side is compared. Prints
# both rates (requests and MiB per second), ours/direct, and the CPU time per
# request (user + system, all threads, from /proc/PID/task/*/schedstat) of the
# service and of the store in each run, how busy the store's event-loop thread
# was (near 100%: the store is the ceiling) and the machine's load average (on
# a shared machine the rates and the CPU figures move with it; compare sides
# within one round).
#
#   bench/files/run.sh [seconds per run, default 10] [rounds, default 2]
#                      [connections, default "1 16 64"] [scenarios, default "get put memory"]
#
# BENCH_BIN names the service binary (default $BENCH_BUILD/quelvaron, BENCH_BUILD
# defaulting to build/RelWithDebInfo). BENCH_PERF=1 also records a CPU profile
# of the service during one more run of BENCH_PERF_SCENARIO (get or put, default
# get) with 16 connections (perf record -g, kept in BENCH_PERF_OUT;
# BENCH_PERF_CALLGRAPH=dwarf for call chains through the service's own code)
# and counts its system calls (strace -c -f) during another.
# Needs: wrk, curl, python3 with botocore (python3-botocore), perf and strace
# (BENCH_PERF only) and a build (scripts/build) with the service and the
# test-server tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-2}
conns=${3:-1 16 64}
scenarios=${4:-get put memory}

source bench/lib.sh
bench_build
bench_tools wrk curl python3
python3 -c 'import botocore' 2>/dev/null || { echo "missing python3-botocore" >&2; exit 1; }
bench_scratch files
start_service bench_files
s3_pid=$(state s3.pid)
endpoint=$(state s3.endpoint)
bucket=bench-files  # the service's bucket: start_service names it after the database
key=bench/1mib.bin
nkeys=64

# Signed requests straight to the store: "METHOD KEY [CONTENT-TYPE]" lines in,
# "URL<TAB>field<TAB>field..." lines out (bench/files/sign.py).
sign() {
  S3_ACCESS_KEY=$(state s3.access_key) S3_SECRET_KEY=$(state s3.secret_key) \
    python3 bench/files/sign.py "$endpoint" "$bucket"
}
signed_args() {  # one line of sign's output -> curl or wrk arguments: -H field ... URL
  local parts f
  IFS=$'\t' read -r -a parts <<<"$1"
  REPLY=()
  for f in "${parts[@]:1}"; do REPLY+=(-H "$f"); done
  REPLY+=("${parts[0]}")
}
direct() {  # METHOD KEY [CONTENT-TYPE] -- curl arguments: curl on a signed request
  local job=$1" "$2
  shift 2
  [ "$1" != "--" ] && { job+=" $1"; shift; }
  shift
  signed_args "$(sign <<<"$job")"
  curl -s -X "${job%% *}" "$@" "${REPLY[@]}"
}
# The bucket (the service makes it at start-up; 409 when it is there) and the object.
head -c 1048576 /dev/urandom > "$tmp/1mib.bin"
code=$(direct PUT / -- -o /dev/null -w '%{http_code}')
case $code in 200 | 409) ;; *) echo "creating the bucket failed: $code" >&2; exit 1 ;; esac
code=$(direct PUT "$key" application/octet-stream -- -o /dev/null -w '%{http_code}' --data-binary @"$tmp/1mib.bin")
[ "$code" = 200 ] || { echo "storing the object failed: $code" >&2; exit 1; }
cmp -s <(direct GET "$key" --) "$tmp/1mib.bin" || { echo "the direct GET does not answer the object" >&2; exit 1; }

token=$(curl -s -X POST http://127.0.0.1:$port/auth -d '{"username":"admin","password":"bench-password"}' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
ours_get=http://127.0.0.1:$port/files/$key
# The service half runs once the /files routes answer.
have_files=false
if cmp -s <(curl -s "$ours_get") "$tmp/1mib.bin"; then have_files=true; fi
$have_files || echo "GET $ours_get does not answer the object: only the direct half runs" >&2

# PUT scripts: thread t of n (n is the script's argument) sends keys t, t+n,
# t+2n, ... (mod 64) in turn; `reqs` holds each key's request target and
# header fields on that side. Input: lines as sign gives them.
put_lua() {  # name
  {
    echo "local reqs = {"
    awk -F '\t' '{
      sub(/^http:\/\/[^\/]*/, "", $1)
      printf "  {\"%s\", {", $1
      for (i = 2; i <= NF; i++) { n = index($i, ": "); printf "[\"%s\"] = \"%s\", ", substr($i, 1, n - 1), substr($i, n + 2) }
      print "}},"
    }'
    echo "}"
    cat <<EOF
local f = assert(io.open("$tmp/1mib.bin", "rb"))
local body = f:read("*a")
f:close()
local counter = 0
setup = function(thread) counter = counter + 1; thread:set("id", counter) end
init = function(args) n = 0; threads = tonumber(args[1]) end
request = function()
  local r = reqs[((n * threads + id - 1) % #reqs) + 1]
  n = n + 1
  return wrk.format("PUT", r[1], r[2], body)
end
EOF
  } > "$tmp/$1.lua"
}
put_keys() { for i in $(seq -w 0 $((nkeys - 1))); do echo "bench/up/$i.bin"; done; }
put_keys | while read -r k; do
  printf 'http://127.0.0.1:%s/files/%s\tcontent-type: application/octet-stream\tauthorization: Bearer %s\n' "$port" "$k" "$token"
done | put_lua put-ours
if $have_files; then
  code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "authorization: Bearer $token" \
           --data-binary @"$tmp/1mib.bin" http://127.0.0.1:$port/files/bench/up/00.bin)
  [ "$code" = 200 ] || { echo "PUT through the service failed: $code" >&2; exit 1; }
fi

cpu_ns() {  # nanoseconds on a CPU, all threads of the processes
  local t=0 p f
  for p in "$@"; do
    for f in /proc/$p/task/*/schedstat; do
      read -r n _ < "$f" 2>/dev/null && t=$((t + n))
    done
  done
  echo $t
}
per_req() { python3 -c "import sys; r=int(sys.argv[2]); print(f'{int(sys.argv[1])/1000/r:.0f}' if r else 'n/a')" "$1" "$2"; }
main_ns() { local n; read -r n _ < /proc/$s3_pid/task/$s3_pid/schedstat; echo "$n"; }
# load SIDE SCENARIO CONNECTIONS: one wrk run; sets rps, our_us, store_us and
# busy (the share of the run's time the store's event-loop thread was on a CPU:
# near 100%, the store is the ceiling).
# The direct requests are signed afresh for each run.
load() {
  local side=$1 scenario=$2 c=$3 t out a0 a1 s0 s1 m0 m1 w0 w1 reqs url args=()
  t=$(( c < 4 ? c : 4 ))
  case $scenario/$side in
    get/ours) url=$ours_get ;;
    get/direct) signed_args "$(sign <<<"GET $key")"; args=("${REPLY[@]:0:${#REPLY[@]}-1}"); url=${REPLY[-1]} ;;
    put/ours) url=http://127.0.0.1:$port; args=(-s "$tmp/put-ours.lua") ;;
    put/direct) put_keys | sed 's/^/PUT /; s/$/ application\/octet-stream/' | sign | put_lua put-direct
                url=$endpoint; args=(-s "$tmp/put-direct.lua") ;;
  esac
  a0=$(cpu_ns $our_pid); s0=$(cpu_ns $s3_pid); m0=$(main_ns); w0=$(date +%s%N)
  out=$(wrk -t$t -c$c -d${secs}s --timeout 30s "${args[@]}" "$url" -- $t 2>&1)
  a1=$(cpu_ns $our_pid); s1=$(cpu_ns $s3_pid); m1=$(main_ns); w1=$(date +%s%N)
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "failures ($side $scenario -c$c): $out" >&2; exit 1; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    our_us=$(per_req $((a1 - a0)) "$reqs"); store_us=$(per_req $((s1 - s0)) "$reqs")
  busy=$(( (m1 - m0) * 100 / (w1 - w0) ))
}
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }

echo "file storage vs the S3 test server straight, 1 MiB objects, wrk keep-alive, ${secs}s per run, $(nproc) cores," \
     "load average $(cut -d' ' -f1 /proc/loadavg)"
summary=()
for s in $scenarios; do
  [ "$s" = memory ] && continue
  for c in $conns; do
    all_ours=(); all_direct=()
    for r in $(seq "$rounds"); do
      sides=(direct ours)
      [ $((r % 2)) = 0 ] && sides=(ours direct)
      $have_files || sides=(direct)
      line=""
      for side in "${sides[@]}"; do
        load "$side" "$s" "$c"
        if [ "$side" = ours ]; then
          all_ours+=("$rps"); o="ours $(printf '%6.1f' "$rps")/s (service $our_us us, store $store_us us CPU per request; store loop $busy% busy)"
        else
          all_direct+=("$rps"); d="direct $(printf '%6.1f' "$rps")/s (store $store_us us CPU per request; $busy% busy)"
        fi
      done
      if $have_files; then
        printf '%-4s -c%-3s round %d: %s | %s; load average %s\n' "$s" "$c" "$r" "$o" "$d" "$(cut -d' ' -f1 /proc/loadavg)"
      else
        printf '%-4s -c%-3s round %d: %s\n' "$s" "$c" "$r" "$d"
      fi
    done
    if $have_files; then
      bo=$(best "${all_ours[@]}"); bd=$(best "${all_direct[@]}")
      summary+=("$(printf '%-4s -c%-3s ours %6.1f/s (%4.0f MiB/s), direct %6.1f/s (%4.0f MiB/s), ratio %s' \
        "$s" "$c" "$bo" "$bo" "$bd" "$bd" "$(ratio "$bo" "$bd")")")
    fi
  done
done
printf '%s\n' "${summary[@]}"

rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/$our_pid/status; }
# sample FILE: VmRSS every 0.1 s into FILE until the file $tmp/stop exists.
sample() {
  rm -f "$tmp/stop"; : > "$1"
  while [ ! -e "$tmp/stop" ]; do rss_kib >> "$1"; sleep 0.1; done
}
rss_line() {  # file -> "min .. max MiB (n samples)"
  python3 -c "import sys; v=[int(x) for x in open(sys.argv[1]) if x.strip()]; print(f'{min(v)/1024:.1f} .. {max(v)/1024:.1f} MiB ({len(v)} samples)')" "$1"
}
rss_max() { python3 -c "import sys; print(max(int(x) for x in open(sys.argv[1]) if x.strip()))" "$1"; }
if [[ " $scenarios " == *" memory "* ]] && $have_files; then
  echo "service resident memory (VmRSS) with 64 downloads of the 1 MiB object at once; before: $(( $(rss_kib) / 1024 )) MiB"
  mem_rounds=$((rounds < 3 ? 3 : rounds))
  maxes=()
  for r in $(seq $mem_rounds); do
    sample "$tmp/rss.$r" & sampler=$!
    load ours get 64
    touch "$tmp/stop"; wait $sampler
    maxes+=("$(rss_max "$tmp/rss.$r")")
    echo "  wrk -c64 round $r: $(rss_line "$tmp/rss.$r"), $rps downloads/s"
  done
  # Slow readers: 64 downloads at 256 KiB/s each, all in flight for about 4 s.
  sample "$tmp/rss.slow" & sampler=$!
  for i in $(seq 64); do
    curl -s --limit-rate 256k -o "$tmp/slow.$i" "$ours_get" & slow+=($!)
  done
  ok=0
  for p in "${slow[@]}"; do wait "$p" && ok=$((ok + 1)); done
  touch "$tmp/stop"; wait $sampler
  intact=0
  for i in $(seq 64); do cmp -s "$tmp/slow.$i" "$tmp/1mib.bin" && intact=$((intact + 1)); rm -f "$tmp/slow.$i"; done
  echo "  64 readers at 256 KiB/s: $(rss_line "$tmp/rss.slow"), $intact of 64 downloads intact"
  python3 - "$(( $(head -1 "$tmp/rss.1") ))" "$(rss_max "$tmp/rss.slow")" "${maxes[@]}" <<'EOF'
import sys
start, slow, *peaks = (int(x) for x in sys.argv[1:])
growth = max(peaks[1:]) - peaks[0] if len(peaks) > 1 else 0
print(f"  peak over the first round's peak in later rounds: {growth / 1024:+.1f} MiB; slow readers' peak over the"
      f" start of round 1: {(slow - start) / 1024:+.1f} MiB (64 whole objects would be +64 MiB):"
      f" {'flat' if growth < 8 * 1024 and slow - start < 32 * 1024 else 'NOT flat'}")
EOF
fi

if [ "${BENCH_PERF:-0}" = 1 ] && $have_files; then
  sc=${BENCH_PERF_SCENARIO:-get}
  data=${BENCH_PERF_OUT:-/tmp/qvn-bench-files.perf.data}
  perf record -q --call-graph "${BENCH_PERF_CALLGRAPH:-fp}" -p $our_pid -o "$data" -- sleep "$secs" >/dev/null 2>&1 &
  rec=$!
  load ours "$sc" 16
  wait $rec || true
  echo "$sc -c16 profile ($data): share by object, then the leading functions"
  perf report -i "$data" --no-children --sort dso -g none --stdio 2>/dev/null | grep '%' | head -12
  perf report -i "$data" --no-children --sort dso,symbol -g none --percent-limit 0.7 --stdio 2>/dev/null |
    grep '%' | cut -c1-150 | head -40
  if command -v strace >/dev/null; then
    strace -c -f -p $our_pid -o "$tmp/strace" 2>/dev/null & st=$!
    sleep 0.5
    load ours "$sc" 16
    reqs_st=$(python3 -c "import sys; print(int(float(sys.argv[1]) * int(sys.argv[2])))" "$rps" "$secs")
    kill -INT $st 2>/dev/null || true; wait $st 2>/dev/null || true
    echo "$sc -c16 system calls of the service (strace -c -f, about $reqs_st requests; strace slows it)"
    head -20 "$tmp/strace"
  fi
fi
