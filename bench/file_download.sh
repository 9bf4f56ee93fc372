#!/usr/bin/env bash
# Download of one large persisted file: GET /out/<name> on the service (the file
# reply, sendfile) against nginx with sendfile on serving the same file. curl over
# loopback, one download each. Prints MB/s of both, the ratio, the service's RSS
# growth during its download and the load average.
#
# Usage: bench/file_download.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
#        SIZE_MB (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
size_mb=${SIZE_MB:-1024}

head -c "$((size_mb << 20))" /dev/urandom > "$svc_dir/out/big.tar.gz"
mkdir -p "$work/nginx/root/out"
ln "$svc_dir/out/big.tar.gz" "$work/nginx/root/out/big.tar.gz"
chmod a+r "$svc_dir/out/big.tar.gz"
chmod 755 "$svc_dir" "$svc_dir/out"
start_service
start_nginx "root $work/nginx/root;"
cat "$svc_dir/out/big.tar.gz" > /dev/null  # both read from the page cache

download() { curl -fsS -o /dev/null -w '%{speed_download}' "$@"; }

echo "load average before: $(load_avg)"
rss_before=$(rss_kib "$svc_pid")
peak=$rss_before
download -H "Authorization: $auth" "http://127.0.0.1:$svc_port/out/big.tar.gz" > "$work/svc.speed" &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  r=$(rss_kib "$svc_pid"); ((r > peak)) && peak=$r
  sleep 0.05
done
wait "$curl_pid"
svc=$(cat "$work/svc.speed")
ngx=$(download "http://127.0.0.1:$ngx_port/out/big.tar.gz")
echo "file size:            ${size_mb} MiB"
echo "kilnyard MB/s:        $(awk -v a="$svc" 'BEGIN { printf "%.1f", a / 1e6 }')"
echo "nginx MB/s:           $(awk -v a="$ngx" 'BEGIN { printf "%.1f", a / 1e6 }')"
echo "ratio kilnyard/nginx: $(ratio "$svc" "$ngx")   (goal >= 0.8)"
echo "kilnyard RSS growth:  $(( (peak - rss_before) / 1024 )) MiB   (goal < 16)"
echo "load average after:   $(load_avg)"
