#!/usr/bin/env bash
# The live log under load, two ways:
#  1. Through the service: a build prints LOG_MB (default 100) MiB and then 1 MiB
#     per second; 16 wrk connections fetch GET /log/<project> for DURATION
#     seconds (default 10), against nginx (2 workers) serving a file of the same
#     size to 16 connections. Prints requests/s of both and the ratio.
#  2. bench/live_log_driver against the registry directly: 16 readers at a
#     bounded peer rate, a writer appending 1 MiB/s in 4 KiB lines; the longest
#     append wait against one copy of the log; then the resident memory of 16
#     readers of a BIG_MB (default 1024) MiB log against its size.
#
# Usage: bench/live_log.sh [path/to/kilnyard] [path/to/live_log_driver]
#        (defaults under build-release; ninja kilnyard live_log_driver)
set -euo pipefail
cd "$(dirname "$0")/.."
driver=${2:-build-release/bench/live_log_driver}
[[ -x $driver ]] || { echo "no driver at $driver" >&2; exit 1; }
driver=$(realpath "$driver")
source bench/common.sh
use_service "$@"
log_mb=${LOG_MB:-100}
big_mb=${BIG_MB:-1024}
duration=${DURATION:-10}

# The build: log_mb MiB at once, then 1 MiB per second for longer than the run.
mkdir -p "$work/src"
cat > "$work/src/build.sh" <<SH
#!/bin/sh
head -c $((log_mb << 20)) /dev/zero | tr '\\0' 'x' | fold -w 1023
i=0
while [ \$i -lt $((duration * 2 + 60)) ]; do
  head -c 1048576 /dev/zero | tr '\\0' 'y' | fold -w 1023
  sleep 1
  i=\$((i + 1))
done
SH
tar -czf "$work/livelog.tar.gz" -C "$work/src" build.sh
start_service
curl -fsS -o /dev/null -H "Authorization: $auth" -F "myFile=@$work/livelog.tar.gz" \
  "http://127.0.0.1:$svc_port/upload"
url="http://127.0.0.1:$svc_port/log/livelog"
for _ in $(seq 600); do
  size=$(curl -fsS -o /dev/null -w '%{size_download}' -H "Authorization: $auth" "$url" || echo 0)
  ((size >= log_mb << 20)) && break
  sleep 0.1
done
((size >= log_mb << 20)) || { echo "the build's log did not reach ${log_mb} MiB" >&2; exit 1; }

mkdir -p "$work/nginx/root"
head -c $((log_mb << 20)) /dev/zero | tr '\0' 'x' | fold -w 1023 > "$work/nginx/root/livelog"
start_nginx "root $work/nginx/root;"

rps() { wrk -t2 -c16 -d"${duration}s" --timeout 60s "$@" | awk '/Requests\/sec/ {print $2}'; }
echo "load average before:  $(load_avg)"
svc=$(rps -H "Authorization: $auth" "$url")
ngx=$(rps "http://127.0.0.1:$ngx_port/livelog")
echo "log size:             ${log_mb} MiB, growing 1 MiB/s"
echo "kilnyard req/s:       $svc   (16 connections, GET /log/livelog)"
echo "nginx req/s:          $ngx   (16 connections, the same bytes as a static file)"
echo "ratio kilnyard/nginx: $(ratio "$svc" "$ngx")"
echo "kilnyard RSS:         $(( $(rss_kib "$svc_pid") / 1024 )) MiB"
echo "load average after:   $(load_avg)"
echo
echo "== registry driver: ${log_mb} MiB log, 16 readers at 50 MB/s, appends of 1 MiB/s"
"$driver" "$log_mb" 16 "$duration" 1024 50
echo
echo "== registry driver: ${big_mb} MiB log, 16 readers at 100 MB/s"
"$driver" "$big_mb" 16 5 1024 100
echo "load average after:   $(load_avg)"
