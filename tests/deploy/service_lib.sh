# Helpers for the shell tests that start the real service: a scratch folder, an
# account, a free loopback port, start and stop by PID. Source it, then call
# kil_scratch first; everything it makes is removed when the script exits.

kil_pids=()
kil_tmp=

kil_cleanup() {
  local pid
  for pid in "${kil_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $kil_tmp ]]; then rm -rf "$kil_tmp"; fi
}

kil_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# kil_scratch: makes the scratch folder $kil_tmp and arms the clean-up.
kil_scratch() {
  kil_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kilnyard-test.XXXXXX")
  trap kil_cleanup EXIT
  trap 'exit 130' INT TERM
}

# kil_free_port: prints a TCP port that is free on 127.0.0.1 right now.
kil_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# kil_write_pass DIR USER PASSWORD: the credential file as first-run set-up writes
# it: USER ":" hex(salt's characters ++ SHA-256(PASSWORD)) ":" salt, no newline.
kil_write_pass() {
  local dir=$1 user=$2 password=$3 salt hash
  salt=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  hash=$(printf '%s' "$salt" | od -An -tx1 | tr -d ' \n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
  (umask 077 && printf '%s:%s:%s' "$user" "$hash" "$salt" >"$dir/.pass")
}

# kil_start_service BINARY HOME PORT: starts the service in HOME on PORT, its
# standard error in HOME/../service.log, and waits (bounded) until it answers.
# Sets kil_service_pid.
kil_start_service() {
  local binary=$1 home=$2 port=$3 i
  (cd "$home" && exec "$binary" "--port=$port" </dev/null 2>>"$home/../service.log") &
  kil_service_pid=$!
  kil_pids+=("$kil_service_pid")
  for ((i = 0; i < 200; i++)); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/upload"; then return 0; fi
    kill -0 "$kil_service_pid" 2>/dev/null || kil_fail "service exited: $(cat "$home/../service.log")"
    sleep 0.05
  done
  kil_fail "service did not answer on port $port"
}
