#!/usr/bin/env bash
# Load on one service over loopback, bounded in time and count:
#  1. 1,000 keep-alive connections with valid credentials for DURATION seconds
#     (default 60) against "/log/<project>" and "/out/" (wrk): socket errors and
#     statuses other than 200 must be zero; the service's RSS and open
#     descriptors are compared before and after (after a short warm-up run).
#  2. 50 uploads of different projects at once, each building a few seconds:
#     every reply, result and log is checked.
#  3. A build printing BIG_MB MiB (default 1024), with nobody watching and while
#     16 clients poll its live log, ROUNDS (default 3) alternating rounds: the
#     ratio of the median build times. POLLER and POLLER_NICE: see part 3.
# Prints the figures and a verdict per part; exits 1 when a check fails.
#
# Usage: bash bench/load.sh [path/to/kilnyard]   (default: builds build-bench)
# PARTS="1 3" runs only the parts named (default: all three).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
if (($#)); then
  use_service "$1"
else
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIL_TESTS=OFF >/dev/null
  ninja -C build-bench -j"$(nproc)" kilnyard >/dev/null
  use_service build-bench/src/server/kilnyard
fi
duration=${DURATION:-60}
big_mb=${BIG_MB:-1024}
parts=" ${PARTS:-1 2 3} "
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
mkdir -p "$work/src"
start_service
base="http://127.0.0.1:$svc_port"

failures=0
check() {  # check <condition-text> <0|1>
  if (($2)); then echo "  ok: $1"; else echo "  FAILED: $1"; failures=$((failures + 1)); fi
}
fds() { find "/proc/$svc_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# make_archive <project> <build.sh text>: the project's tar.gz in $work/src.
make_archive() {
  mkdir -p "$work/src/$1"
  printf '%s' "$2" > "$work/src/$1/build.sh"
  tar -czf "$work/src/$1.tar.gz" -C "$work/src/$1" build.sh
}
upload() {  # upload <project>: prints the status
  curl -sS -o /dev/null -w '%{http_code}' -H "Authorization: $auth" -F "myFile=@$work/src/$1.tar.gz" "$base/upload"
}
wait_persisted() {  # wait_persisted <project> <seconds>
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    [[ -f $svc_dir/out/$1.log && ! -e $svc_dir/$1 ]] && return 0
    sleep 0.05
  done
  return 1
}

if [[ $parts == *" 1 "* ]]; then
echo "=== 1. 1000 keep-alive connections for ${duration}s on /log/bench and /out/"
make_archive bench $'echo bench build\n'
[[ $(upload bench) == 200 ]] && wait_persisted bench 60 || { echo "set-up build failed" >&2; exit 1; }
AUTH=$auth PROJECT=bench wrk -t2 -c1000 -d5s -s bench/load_paths.lua "$base" >/dev/null
sleep 5
rss0=$(rss_kib "$svc_pid"); fd0=$(fds)
AUTH=$auth PROJECT=bench wrk -t2 -c1000 -d"${duration}s" --timeout 10s -s bench/load_paths.lua "$base" \
  | tee "$work/wrk.txt"
sleep 5
rss1=$(rss_kib "$svc_pid"); fd1=$(fds)
read -r sock bad < <(sed -n 's/^RESULT socket_errors=\([0-9]*\) unexpected=\([0-9]*\)$/\1 \2/p' "$work/wrk.txt")
echo "  RSS ${rss0} KiB -> ${rss1} KiB; descriptors ${fd0} -> ${fd1}"
check "zero socket errors ($sock)" "$((sock == 0))"
check "zero unexpected statuses ($bad)" "$((bad == 0))"
check "RSS within 10% ($(awk -v a="$rss0" -v b="$rss1" 'BEGIN{printf "%.3f", b/a}'))" \
  "$(awk -v a="$rss0" -v b="$rss1" 'BEGIN{print (b <= a*1.1 && b >= a*0.9) ? 1 : 0}')"
check "no descriptor leak" "$((fd1 <= fd0))"
fi

if [[ $parts == *" 2 "* ]]; then
echo "=== 2. 50 uploads at once, each building about 3 s"
for i in $(seq 1 50); do
  make_archive "p$i" "echo start p$i"$'\nsleep 3\n'"echo end p$i"$'\n'
done
start=$SECONDS
uploads=()
for i in $(seq 1 50); do
  upload "p$i" > "$work/status.p$i" &
  uploads+=($!)
done
wait "${uploads[@]}"
ok=0
for i in $(seq 1 50); do
  [[ $(cat "$work/status.p$i") == 200 ]] || continue
  wait_persisted "p$i" 120 || continue
  expected="Archive extracted
Archive removed
build.sh made executable
start p$i
end p$i
build.sh executed
Build files archived and moved into /out/p$i.tar.gz"
  [[ $(cat "$svc_dir/out/p$i.log") == "$expected" ]] || continue
  [[ $(tar -xzOf "$svc_dir/out/p$i.tar.gz" "p$i/build.sh") == "$(cat "$work/src/p$i/build.sh")" ]] || continue
  [[ $(curl -sS -H "Authorization: $auth" "$base/log/p$i") == "$expected" ]] || continue
  ok=$((ok + 1))
done
echo "  all done in $((SECONDS - start)) s"
check "50 of 50 uploads with correct results and logs ($ok)" "$((ok == 50))"
fi

if [[ $parts == *" 3 "* ]]; then
echo "=== 3. a build printing $( ((big_mb == 1024)) && echo "1 GiB" || echo "$big_mb MiB"), alone and while 16 clients poll its live log"
script="yes \"a line of build output, about forty bytes\" | head -c $((big_mb << 20))"$'\n'
build_time() {  # build_time <project>: seconds from upload to persisted log
  local t0 t1
  make_archive "$1" "$script"
  t0=$(date +%s.%N)
  [[ $(upload "$1") == 200 ]] || { echo "upload of $1 refused" >&2; return 1; }
  wait_persisted "$1" 900 || { echo "$1 did not finish" >&2; return 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}'
}
# Pollers, each asking again as soon as its last reply is complete:
#  wrk (default): 16 keep-alive connections of one wrk process (without a Lua
#    reply hook, wrk does not keep the bodies);
#  curl: 16 shell loops, one curl process per request (the client's own process
#    starts then cost as much processor time as the service's replies).
# POLLER_NICE=n runs them at that nice value.
start_pollers() {  # start_pollers <project>
  case ${POLLER:-wrk} in
    wrk)
      ${POLLER_NICE:+nice -n $POLLER_NICE} wrk -t1 -c16 -d900s --timeout 900s \
        -H "Authorization: $auth" "$base/log/$1" > "$work/poll.txt" &
      pollers=($!) ;;
    curl)
      pollers=()
      for _ in $(seq 1 16); do
        ${POLLER_NICE:+nice -n $POLLER_NICE} bash -c '
          while [[ ! -f $1 ]]; do curl -sS -o /dev/null -H "Authorization: $2" "$3" || true; done
        ' poller "$svc_dir/out/$1.log" "$auth" "$base/log/$1" &
        pollers+=($!)
      done ;;
  esac
}
stop_pollers() {  # the curl loops end by themselves once the log is persisted
  [[ ${POLLER:-wrk} == wrk ]] && kill -INT "${pollers[0]}"
  wait "${pollers[@]}" || true
  [[ ${POLLER:-wrk} == wrk ]] && sed -n 's/^ *\([0-9]* requests in .*\)/    pollers: \1/p' "$work/poll.txt"
  return 0
}
alones=() ; watcheds=()
for r in $(seq 1 "${ROUNDS:-3}"); do
  # Each persisted log goes at once, before its writing-back to disk would weigh
  # on the next build.
  alones+=("$(build_time "quiet$r")")
  rm -f "$svc_dir/out/quiet$r".*
  start_pollers "watched$r"
  watcheds+=("$(build_time "watched$r")")
  stop_pollers
  rm -f "$svc_dir/out/watched$r".*
  echo "  round $r: alone ${alones[-1]} s, watched ${watcheds[-1]} s"
done
alone=$(printf '%s\n' "${alones[@]}" | median)
watched=$(printf '%s\n' "${watcheds[@]}" | median)
ratio=$(awk -v a="$alone" -v b="$watched" 'BEGIN{printf "%.2f", b/a}')
echo "  pollers ${POLLER:-wrk}${POLLER_NICE:+ at nice $POLLER_NICE}; medians: alone ${alone} s, watched by 16 ${watched} s: ratio ${ratio}"
check "watched build within 1.5x" "$(awk -v r="$ratio" 'BEGIN{print (r <= 1.5) ? 1 : 0}')"
fi
check "service still running" "$(kill -0 "$svc_pid" 2>/dev/null && echo 1 || echo 0)"

echo "=== ${failures} check(s) failed"
((failures == 0))
