#!/usr/bin/env bash
# Output capture of a build: a build.sh that prints SIZE_MB MiB (default 1024)
# run by the service, its output captured into the live log and persisted, against
# the same script with its output piped into "cat > /dev/null". Prints both
# times, the service's ratio to the pipe, and the service's resident memory
# growth (peak minus the figure before the upload; the whole log is held in
# memory until it is persisted, so about SIZE_MB is expected).
#
# Usage: bench/build_output.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
size_mb=${SIZE_MB:-1024}
init_pause
mkdir -p "$work/stage/bigout" "$work/ref"

# The script writes in 64 KiB blocks, as a chatty build does in lines.
cat > "$work/stage/bigout/build.sh" <<SCRIPT
head -c $((size_mb * 1024 * 1024)) /dev/zero | tr '\\0' x
SCRIPT
tar -czf "$work/bigout.tar.gz" -C "$work/stage/bigout" build.sh

# Reference: the same script, its output through a pipe into cat.
cp "$work/stage/bigout/build.sh" "$work/ref/"
start=$(now_ns)
(cd "$work/ref" && sh build.sh | cat > /dev/null)
ref_ns=$(( $(now_ns) - start ))

start_service
svc=$svc_pid
rss_before=$(rss_kib "$svc")

start=$(now_ns)
curl -fsS -o /dev/null -H "Authorization: $auth" -F "myFile=@$work/bigout.tar.gz" \
  "http://127.0.0.1:$svc_port/upload"
# Done when the log is persisted and the task's last step removed the folder.
deadline=$(( EPOCHSECONDS + 600 ))
until [[ -f $svc_dir/out/bigout.log && ! -e $svc_dir/bigout ]]; do
  (( EPOCHSECONDS < deadline )) || { echo "build did not finish" >&2; exit 1; }
  pause 0.02
done
svc_ns=$(( $(now_ns) - start ))
rss_peak=$(hwm_kib "$svc")

expected=$(( size_mb * 1024 * 1024 ))
logged=$(stat -c %s "$svc_dir/out/bigout.log")
(( logged > expected )) || { echo "persisted log holds $logged bytes, expected over $expected" >&2; exit 1; }

awk -v r="$ref_ns" -v s="$svc_ns" -v mb="$size_mb" -v b="$rss_before" -v p="$rss_peak" 'BEGIN {
  printf "output:              %d MiB\n", mb
  printf "pipe into cat:       %.2f s (%.0f MiB/s)\n", r / 1e9, mb / (r / 1e9)
  printf "service (to log):    %.2f s (%.0f MiB/s), upload to persisted log\n", s / 1e9, mb / (s / 1e9)
  printf "ratio service/pipe:  %.2f\n", s / r
  printf "service RSS growth:  %.0f MiB (peak %.0f MiB, before %.0f MiB)\n", (p - b) / 1024, p / 1024, b / 1024
}'

# The capture step alone (the build task's run of build.sh into a registry log),
# without the upload, unpacking, packing and writing the log to disk.
driver=$(find "$(dirname "$binary")/../.." -name capture_driver -type f -perm -u+x 2>/dev/null | head -n 1)
if [[ -n $driver ]]; then
  capture=$("$driver" "$work/ref")
  awk -v r="$ref_ns" -v c="${capture%% s,*}" 'BEGIN {
    printf "capture step alone:  %.2f s, ratio to the pipe %.2f\n", c, c / (r / 1e9)
  }'
else
  echo "capture step alone:  (build the capture_driver target to measure it)"
fi
