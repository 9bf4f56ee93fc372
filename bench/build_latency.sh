#!/usr/bin/env bash
# Latency of one small build through the service: from the start of the upload
# request to the persisted log (the task's last step done), median of RUNS
# (default 20) uploads of a project whose build.sh echoes one line, against the
# reference of doing the same work by hand with the system's tools (tar -xzf,
# sh build.sh, tar -czf, writing the log). Prints both medians and the ratio.
#
# Usage: bench/build_latency.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
runs=${RUNS:-20}
init_pause

mkdir -p "$work/stage" "$work/ref/out"
printf 'echo built\n' > "$work/stage/build.sh"
printf 'int main(void) { return 0; }\n' > "$work/stage/main.c"
tar -czf "$work/project.tar.gz" -C "$work/stage" build.sh main.c

start_service

: > "$work/svc.times"
: > "$work/ref.times"
for i in $(seq "$runs"); do
  name=p$i
  start=$(now_ns)
  curl -fsS -o /dev/null -H "Authorization: $auth" -F "myFile=@$work/project.tar.gz;filename=$name.tar.gz" \
    "http://127.0.0.1:$svc_port/upload"
  deadline=$(( EPOCHSECONDS + 60 ))
  until [[ -f $svc_dir/out/$name.log && ! -e $svc_dir/$name ]]; do
    (( EPOCHSECONDS < deadline )) || { echo "build $name did not finish" >&2; exit 1; }
    pause 0.001
  done
  echo $(( $(now_ns) - start )) >> "$work/svc.times"

  # The same steps by hand.
  start=$(now_ns)
  (
    cd "$work/ref"
    cp "$work/project.tar.gz" "$name.tar.gz"
    mkdir "$name" && tar -xzf "$name.tar.gz" -C "$name" && rm "$name.tar.gz"
    chmod 0777 "$name/build.sh"
    (cd "$name" && sh build.sh) > "out/$name.log" 2>&1
    tar -czf "out/$name.tar.gz" "$name"
    rm -rf "$name"
  )
  echo $(( $(now_ns) - start )) >> "$work/ref.times"
done

svc_ms=$(median < "$work/svc.times" | awk '{ printf "%.2f", $1 / 1e6 }')
ref_ms=$(median < "$work/ref.times" | awk '{ printf "%.2f", $1 / 1e6 }')
echo "runs:                     $runs"
echo "service upload->log:      ${svc_ms} ms (median)"
echo "by hand with system tools: ${ref_ms} ms (median)"
awk -v s="$svc_ms" -v r="$ref_ms" 'BEGIN { printf "ratio service/by hand:    %.2f\n", s / r }'
