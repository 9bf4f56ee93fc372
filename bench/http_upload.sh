#!/usr/bin/env bash
# Large-body throughput of the HTTP server: one multipart upload of SIZE_MB
# (default 1024) MiB with curl -F, ROUNDS (default 3) times, to the service's /upload against nginx (2
# workers) answering a POST it discards. Prints MB/s of both, the ratio, and the
# service's peak resident memory.
#
# Usage: bench/http_upload.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
size_mb=${SIZE_MB:-1024}

# The upload: not a valid archive, so the build stops right after storing it.
head -c "$((size_mb << 20))" /dev/zero > "$work/payload.tar"

start_service
start_nginx 'location /upload { return 200 "ok\n"; }'

# Bytes per second of one upload, as curl measures it; each round's upload has a
# name of its own, so no upload is turned away as an existing project.
upload() {
  local name=$1; shift
  curl -sS -o /dev/null -w '%{speed_upload}' "$@" -F "myFile=@$work/payload.tar;filename=$name.tar"
}
mb_s() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1e6 }'; }

# ROUNDS alternating uploads (default 3), so that load from elsewhere on the
# machine falls on both alike; medians are printed.
echo "load average before:  $(load_avg)"
svcs=() ngxs=() ratios=()
for round in $(seq "${ROUNDS:-3}"); do
  svc=$(upload "payload-$round" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload")
  ngx=$(upload "payload-$round" "http://127.0.0.1:$ngx_port/upload")
  rm -f "$svc_dir/payload-$round.tar"
  svcs+=("$svc") ngxs+=("$ngx")
  ratios+=("$(awk -v a="$svc" -v b="$ngx" 'BEGIN { printf "%.3f", a / b }')")
  echo "round: kilnyard $(mb_s "$svc") MB/s, nginx $(mb_s "$ngx") MB/s"
done
svc=$(printf '%s\n' "${svcs[@]}" | median)
ngx=$(printf '%s\n' "${ngxs[@]}" | median)
rss=$(awk '/VmHWM/ {print $2, $3}' "/proc/$svc_pid/status")
echo "upload size:          ${size_mb} MiB"
echo "kilnyard MB/s:        $(mb_s "$svc")"
echo "nginx MB/s:           $(mb_s "$ngx")"
echo "ratio kilnyard/nginx (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)   (goal >= 0.5)"
echo "kilnyard peak RSS:    $rss   (goal <= 150 MiB)"
echo "load average after:   $(load_avg)"
