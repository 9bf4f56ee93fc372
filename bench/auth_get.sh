#!/usr/bin/env bash
# GET /upload with valid Basic credentials: the service against nginx with
# auth_basic and an htpasswd file serving the same page bytes. 64 keep-alive
# connections, wrk for DURATION seconds each (default 10),
# ROUNDS (default 3) alternating rounds. Prints requests per
# second of both and the service's ratio to nginx.
#
# Usage: bench/auth_get.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
# nginx checks an "{SHA}" (one SHA-1) entry, the nearest it has to the service's
# one SHA-256 per request; both read their password file for every request
# (nginx opens the htpasswd file on each authenticated request).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_service "$@"
duration=${DURATION:-10}

start_service
copy_page
printf '%s:{SHA}%s\n' "$user" "$(printf '%s' "$password" | openssl dgst -sha1 -binary | base64 -w0)" \
  > "$work/nginx/htpasswd"
start_nginx "root $work/nginx/root; default_type text/html;
    location / {
      auth_basic \"Restricted\";
      auth_basic_user_file $work/nginx/htpasswd;
    }"
check_page

echo "load average before: $(load_avg)"
svc_wrk=(-H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload")
ngx_wrk=(-H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload")
wrk_rounds "goal >= 0.7"
echo "load average after:  $(load_avg)"
