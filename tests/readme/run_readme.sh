#!/usr/bin/env bash
# Runs the curl commands of the README's usage section against the real service,
# so the README cannot drift from what the service does.
#
# Usage: run_readme.sh KILNYARD_BINARY
# Takes the block between the readme-commands markers exactly as written, rewrites
# only its KILNYARD= line to a free loopback port, runs it in a client folder that
# holds hello.tar.gz, and checks every output of the block and its effects.
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
source "$here/../deploy/service_lib.sh"
kil_scratch

# The block: the one fenced sh block between the two markers.
[[ $(grep -c '^<!-- readme-commands:begin -->$' "$readme") == 1 &&
   $(grep -c '^<!-- readme-commands:end -->$' "$readme") == 1 ]] ||
  kil_fail "README must hold each readme-commands marker exactly once"
sed -n '/^<!-- readme-commands:begin -->$/,/^<!-- readme-commands:end -->$/p' "$readme" |
  sed '1d;$d' >"$kil_tmp/block.md"
[[ $(head -n1 "$kil_tmp/block.md") == '```sh' && $(tail -n1 "$kil_tmp/block.md") == '```' ]] ||
  kil_fail "the readme-commands block must be exactly one fenced sh block"
sed '1d;$d' "$kil_tmp/block.md" >"$kil_tmp/block.sh"
grep -q '```' "$kil_tmp/block.sh" && kil_fail "the readme-commands block holds a second fence"
[[ $(grep -c '^KILNYARD=' "$kil_tmp/block.sh") == 1 ]] || kil_fail "the block must set KILNYARD= once"
grep -qx 'AUTH=builder:secret' "$kil_tmp/block.sh" || kil_fail "the block must use the account builder:secret"

port=$(kil_free_port)
sed -i "s|^KILNYARD=.*|KILNYARD=http://127.0.0.1:$port|" "$kil_tmp/block.sh"

# The service's home with the account, and the client's folder with the project.
mkdir "$kil_tmp/home" "$kil_tmp/client" "$kil_tmp/project"
kil_write_pass "$kil_tmp/home" builder secret
# The script's output is long enough that the log's first 100 bytes reach into it.
cat >"$kil_tmp/project/build.sh" <<'SCRIPT'
echo "compiling hello: step one of two, the greeting"
echo "hello, world" > greeting.txt
echo "compiling hello: step two of two, done"
SCRIPT
tar -czf "$kil_tmp/client/hello.tar.gz" -C "$kil_tmp/project" build.sh

kil_start_service "$binary" "$kil_tmp/home" "$port"

# The block, bounded in time: its log loop waits for the build.
(cd "$kil_tmp/client" && timeout 120 bash -e "$kil_tmp/block.sh") >"$kil_tmp/output" 2>"$kil_tmp/errors" ||
  kil_fail "the README's commands failed (status $?): $(cat "$kil_tmp/errors")"
[[ -s $kil_tmp/errors ]] && kil_fail "the README's commands wrote errors: $(cat "$kil_tmp/errors")"

# Every output, in order: upload reply, build log, listing, the log's first 100
# bytes, delete reply.
log="Archive extracted
Archive removed
build.sh made executable
compiling hello: step one of two, the greeting
compiling hello: step two of two, done
build.sh executed
Build files archived and moved into /out/hello.tar.gz
"
python3 - "$kil_tmp/output" "$log" <<'PY' || kil_fail "unexpected output of the README's commands: $(cat "$kil_tmp/output")"
import re, sys
out = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')
log = sys.argv[2]
pattern = (
    r'(?P<upload>.*Successfully Uploaded File.*<a href="/log/hello">View Log</a>[^\n]*\n?)'
    + re.escape(log)
    + r'(?P<listing><pre>\n(?:<a href="[^"]*">[^<]*</a>\n)*</pre>\n)'
    + re.escape(log[:100])
    + r'Deleted project hello\n?')
m = re.fullmatch(pattern, out, re.S)
if not m:
    sys.exit(1)
links = re.findall(r'<a href="([^"]*)">', m['listing'])
if links != ['hello.log', 'hello.tar.gz']:
    print('listing holds', links, file=sys.stderr)
    sys.exit(1)
PY

# The downloaded result holds the project folder with what build.sh made.
entries=$(tar -tzf "$kil_tmp/client/hello.tar.gz")
grep -qx 'hello/build.sh' <<<"$entries" || kil_fail "result lacks hello/build.sh: $entries"
[[ $(tar -xzOf "$kil_tmp/client/hello.tar.gz" hello/greeting.txt) == "hello, world" ]] ||
  kil_fail "result lacks the file build.sh made"

# The deletion took effect: no result, no log, and the listing is empty.
[[ -z $(ls -A "$kil_tmp/home/out") ]] || kil_fail "out/ still holds: $(ls -A "$kil_tmp/home/out")"
listing=$(curl -sS --user builder:secret "http://127.0.0.1:$port/out/")
[[ $listing != *hello* ]] || kil_fail "listing after deletion: $listing"
[[ $(curl -s -o /dev/null -w '%{http_code}' --user builder:secret "http://127.0.0.1:$port/log/hello") == 404 ]] ||
  kil_fail "the deleted project's log is still served"

echo "README commands: all outputs as expected"
