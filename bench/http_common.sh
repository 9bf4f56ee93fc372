# Shared set-up of the HTTP benchmarks: sourced, not run. Starts the service in a
# temporary working folder with a known account, and nginx (2 workers) from a
# given server block; both are stopped and the folder removed on exit.
#
# After sourcing: $work, $user, $password, $auth (the "Authorization" value),
# start_service [extra args...] (sets $svc_port, $svc_pid, $svc_dir),
# start_nginx "<server block body>" (sets $ngx_port), rss_kib PID, load_avg.

bash bench/install-bench-deps.sh >/dev/null
binary=${BINARY:-${1:-build-release/src/server/kilnyard}}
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
svc_dir=$work/svc
mkdir -p "$svc_dir/out"
# The service's credential file, built with the system's tools.
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$svc_dir/.pass"
chmod 600 "$svc_dir/.pass"

start_service() {
  svc_port=$(free_port)
  (cd "$svc_dir" && exec "$binary" --port="$svc_port" "$@" </dev/null >/dev/null 2>"$work/svc.log") &
  svc_pid=$!
  pids+=("$svc_pid")
  for _ in $(seq 100); do
    curl -fsS -o /dev/null -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload" 2>/dev/null && return
    sleep 0.1
  done
  echo "service did not answer" >&2
  cat "$work/svc.log" >&2
  exit 1
}

start_nginx() {
  mkdir -p "$work/nginx/logs"
  # nginx workers may run as another user: let them read their files.
  chmod 755 "$work"
  chmod -R a+rX "$work/nginx"
  ngx_port=$(free_port)
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 20000;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 10000; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_max_body_size 0;
  sendfile on;
  server {
    listen 127.0.0.1:$ngx_port;
    $1
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$ngx_port/" 2>/dev/null && return
    sleep 0.1
  done
  echo "nginx did not answer" >&2
  exit 1
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
