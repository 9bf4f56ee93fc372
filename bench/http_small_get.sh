#!/usr/bin/env bash
# Small-reply throughput of the HTTP server: GET /upload (the upload page) on the
# service against nginx with 2 workers serving the same page bytes as a static
# file. 64 keep-alive connections, wrk for DURATION seconds each (default 10),
# ROUNDS (default 3) alternating rounds.
# Prints requests per second of both and the service's ratio to nginx.
#
# Usage: bench/http_small_get.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
duration=${DURATION:-10}

start_service
copy_page
start_nginx "root $work/nginx/root; default_type text/html;"
check_page

echo "load average before: $(load_avg)"
svc_wrk=(-H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload")
ngx_wrk=("http://127.0.0.1:$ngx_port/upload")
wrk_rounds "goal >= 0.7"
echo "load average after:  $(load_avg)"
