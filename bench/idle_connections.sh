#!/usr/bin/env bash
# Idle keep-alive connections: IDLE (default 5000) connections each make one
# authenticated GET /upload and then stay open doing nothing. Prints the service's
# RSS growth per idle connection, and wrk's requests/s on GET /upload (64
# connections, DURATION seconds, default 10) without and with the idle
# connections open, and the load average.
#
# Usage: bench/idle_connections.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${IDLE:-5000}
duration=${DURATION:-10}
ulimit -n $((idle + 4096)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
source bench/common.sh
use_service "$@"
start_service

rps() {
  wrk -t2 -c64 -d"${duration}s" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload" |
    awk '/Requests\/sec/ {print $2}'
}

echo "load average before:  $(load_avg)"
base_rps=$(rps)
sleep 1
rss_before=$(rss_kib "$svc_pid")

# Opens the connections, makes one request on each, reports "ready", then holds
# them until its input closes.
mkfifo "$work/hold"
cat > "$work/idle.py" <<'PY'
import re, socket, sys
port, count, auth = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
req = f"GET /upload HTTP/1.1\r\nHost: b\r\nAuthorization: {auth}\r\n\r\n".encode()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    got = b""
    while True:
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"(?i)content-length: *(\d+)", head)
            if m and len(body) >= int(m.group(1)):
                break
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        got += chunk
print("ready", flush=True)
sys.stdin.read()
PY
python3 "$work/idle.py" "$svc_port" "$idle" "$auth" < "$work/hold" > "$work/idle.out" &
holder=$!
pids+=("$holder")
exec 9> "$work/hold"
for _ in $(seq 600); do
  grep -q ready "$work/idle.out" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || { echo "idle clients failed" >&2; exit 1; }
  sleep 0.1
done
sleep 1
rss_idle=$(rss_kib "$svc_pid")
idle_rps=$(rps)
exec 9>&-

echo "idle connections:     $idle"
echo "RSS before/with idle: $((rss_before / 1024)) MiB / $((rss_idle / 1024)) MiB"
echo "RSS per idle conn:    $(awk -v a="$rss_before" -v b="$rss_idle" -v n="$idle" 'BEGIN { printf "%.1f", (b - a) / n }') KiB   (goal <= 16)"
echo "req/s without idle:   $base_rps"
echo "req/s with idle:      $idle_rps"
echo "ratio with/without:   $(ratio "$idle_rps" "$base_rps")"
echo "load average after:   $(load_avg)"
