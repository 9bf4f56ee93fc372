#!/usr/bin/env bash
# Listing of a results folder of ENTRIES (default 10000) files: GET /out/ on the
# service against nginx autoindex over the same folder. Each is fetched COUNT
# (default 50) times one after the other with curl; prints the time per listing
# of both, the ratio and the load average.
#
# Usage: bench/listing.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
entries=${ENTRIES:-10000}
count=${COUNT:-50}

(cd "$svc_dir/out" && for i in $(seq "$entries"); do printf 'project-%05d.tar.gz\n' "$i"; done |
  xargs touch)
chmod 755 "$svc_dir" "$svc_dir/out"
start_service
start_nginx "location /out/ { root $svc_dir; autoindex on; }"

# Seconds per listing over count fetches on one keep-alive connection.
per_listing() {
  local url=$1; shift
  local urls=()
  for _ in $(seq "$count"); do urls+=("$url"); done
  local start end
  start=$(date +%s.%N)
  curl -fsS "$@" "${urls[@]}" > /dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$count" 'BEGIN { printf "%.6f", (e - s) / n }'
}

echo "load average before:  $(load_avg)"
svc=$(per_listing "http://127.0.0.1:$svc_port/out/" -H "Authorization: $auth")
ngx=$(per_listing "http://127.0.0.1:$ngx_port/out/")
echo "entries:              $entries"
echo "kilnyard ms/listing:  $(awk -v a="$svc" 'BEGIN { printf "%.2f", a * 1000 }')"
echo "nginx ms/listing:     $(awk -v a="$ngx" 'BEGIN { printf "%.2f", a * 1000 }')"
echo "ratio kilnyard/nginx: $(ratio "$svc" "$ngx")   (goal <= 1.5)"
echo "load average after:   $(load_avg)"
