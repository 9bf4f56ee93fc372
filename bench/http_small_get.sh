#!/usr/bin/env bash
# Small-reply throughput of the HTTP server: GET /upload (the upload page) on the
# service against nginx with 2 workers serving the same page bytes as a static
# file. 64 keep-alive connections, wrk for DURATION seconds each (default 10).
# Prints requests per second of both and the service's ratio to nginx.
#
# Usage: bench/http_small_get.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."

bash bench/install-bench-deps.sh >/dev/null
binary=${1:-build-release/src/server/kilnyard}
duration=${DURATION:-10}
[[ -x $binary ]] || { echo "no service binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if ((status != 0)) && [[ -s $work/nginx/logs/error.log ]]; then cat "$work/nginx/logs/error.log" >&2; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

user=bench
password=bench-password
auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"

# The service's credential file, built with the system's tools.
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
mkdir -p "$work/svc"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$work/svc/.pass"
chmod 600 "$work/svc/.pass"

svc_port=$(free_port)
(cd "$work/svc" && exec "$binary" --port="$svc_port" </dev/null >/dev/null 2>"$work/svc.log") &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o "$work/page" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload" 2>/dev/null && break
  sleep 0.1
done
[[ -s $work/page ]] || { echo "service did not answer" >&2; cat "$work/svc.log" >&2; exit 1; }

# nginx with the same page under /upload.
mkdir -p "$work/nginx/root" "$work/nginx/logs"
cp "$work/page" "$work/nginx/root/upload"
# nginx workers may run as another user: let them read their files.
chmod 755 "$work"
chmod -R a+rX "$work/nginx"
ngx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/html;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/nginx/root;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null -H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload" 2>/dev/null && break
  sleep 0.1
done
cmp -s "$work/page" <(curl -fsS -H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload") ||
  { echo "nginx did not serve the page" >&2; exit 1; }

rps() {
  wrk -t2 -c64 -d"${duration}s" "$@" | awk '/Requests\/sec/ {print $2}'
}

svc=$(rps -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload")
ngx=$(rps "http://127.0.0.1:$ngx_port/upload")
echo "page bytes:        $(wc -c < "$work/page")"
echo "kilnyard req/s:    $svc"
echo "nginx req/s:       $ngx"
echo "ratio kilnyard/nginx: $(awk -v a="$svc" -v b="$ngx" 'BEGIN { printf "%.2f", a / b }')"
