#!/usr/bin/env bash
# Runs deploy/nginx-tls.conf in front of the real service and checks it over HTTPS:
# a refused request without credentials, an upload above 1 MiB, the live log of a
# running build seen through the proxy before the build ends, and the result
# downloaded intact.
#
# Usage: tls_test.sh KILNYARD_BINARY
# nginx runs in the foreground with its own prefix, pid, log and temp paths in a
# scratch folder, on a free loopback port, with a self-signed certificate.
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/service_lib.sh"
kil_scratch

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || kil_fail "nginx is missing (bash scripts/install-deps.sh)"
command -v openssl >/dev/null || kil_fail "openssl is missing (bash scripts/install-deps.sh)"

home=$kil_tmp/home proxy=$kil_tmp/nginx project=$kil_tmp/big
mkdir "$home" "$proxy" "$project"
kil_write_pass "$home" builder 'tls secret'
kport=$(kil_free_port)
nport=$(kil_free_port)
while [[ $nport == "$kport" ]]; do nport=$(kil_free_port); done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$proxy/kilnyard.key" -out "$proxy/kilnyard.pem" 2>/dev/null

# The recipe with only its addresses and certificate paths changed.
sed -e "s|server 127\.0\.0\.1:8080;|server 127.0.0.1:$kport;|" \
    -e "s|listen 443 ssl;|listen 127.0.0.1:$nport ssl;|" \
    -e '/listen \[::\]:443 ssl;/d' \
    -e "s|/etc/ssl/certs/kilnyard\.pem|$proxy/kilnyard.pem|" \
    -e "s|/etc/ssl/private/kilnyard\.key|$proxy/kilnyard.key|" \
    "$here/../../deploy/nginx-tls.conf" >"$proxy/kilnyard.conf"
for want in "server 127.0.0.1:$kport;" "listen 127.0.0.1:$nport ssl;" "$proxy/kilnyard.pem;" "$proxy/kilnyard.key;"; do
  grep -qF "$want" "$proxy/kilnyard.conf" || kil_fail "deploy/nginx-tls.conf no longer has the line this test rewrites to: $want"
done
left=$(grep -v '^ *#' "$proxy/kilnyard.conf" | grep ':443\|:8080\|/etc/' || true)
[[ -z $left ]] || kil_fail "a line of deploy/nginx-tls.conf was not rewritten: $left"

user_line=
if ((EUID == 0)); then user_line="user $(id -un) $(id -gn);"; fi
cat >"$proxy/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $proxy/nginx.pid;
error_log $proxy/error.log info;
$user_line
events { worker_connections 64; }
http {
    access_log $proxy/access.log;
    client_body_temp_path $proxy/client_body;
    proxy_temp_path $proxy/proxy;
    fastcgi_temp_path $proxy/fastcgi;
    uwsgi_temp_path $proxy/uwsgi;
    scgi_temp_path $proxy/scgi;
    include $proxy/kilnyard.conf;
}
CONF
"$nginx" -t -q -e "$proxy/error.log" -p "$proxy" -c "$proxy/nginx.conf" ||
  kil_fail "nginx rejects the configuration: $(cat "$proxy/error.log")"

kil_start_service "$binary" "$home" "$kport"
"$nginx" -e "$proxy/error.log" -p "$proxy" -c "$proxy/nginx.conf" &
kil_pids+=($!)

https=https://localhost:$nport
tls=(--cacert "$proxy/kilnyard.pem" --resolve "localhost:$nport:127.0.0.1" --max-time 30)
auth=(--user 'builder:tls secret')
for ((i = 0; i < 200; i++)); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${tls[@]}" "$https/upload" || true)
  [[ $code == 401 ]] && break
  sleep 0.05
done

# No credentials: the service's refusal passes through the proxy unchanged.
curl -sS "${tls[@]}" -D "$kil_tmp/headers" -o "$kil_tmp/body" "$https/out/"
head -n1 "$kil_tmp/headers" | grep -q ' 401' || kil_fail "no credentials: $(head -n1 "$kil_tmp/headers")"
grep -qi '^WWW-Authenticate: Basic realm="Restricted"' "$kil_tmp/headers" || kil_fail "no Basic challenge through the proxy"
[[ $(cat "$kil_tmp/body") == Unauthorized. ]] || kil_fail "401 body: $(cat "$kil_tmp/body")"
[[ $(curl -s -o /dev/null -w '%{http_code}' "${tls[@]}" --user 'builder:wrong' "$https/out/") == 401 ]] ||
  kil_fail "a wrong password was admitted"

# A project above 1 MiB whose build prints a line, then pauses before it ends.
head -c $((1536 * 1024)) /dev/urandom >"$project/payload.bin"
# The pause lasts until the test has looked at the log (at most a minute), so a
# slow machine cannot make the build end before the first look.
cat >"$project/build.sh" <<SCRIPT
echo "first line from build.sh"
i=0
while [ ! -e "$kil_tmp/log-seen" ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done
echo "after the pause"
SCRIPT
tar -cf "$kil_tmp/big.tar" -C "$project" build.sh payload.bin
(($(stat -c %s "$kil_tmp/big.tar") > 1048576)) || kil_fail "the test archive is not above 1 MiB"

reply=$(curl -sS "${tls[@]}" "${auth[@]}" -F "myFile=@$kil_tmp/big.tar" "$https/upload")
[[ $reply == *"Successfully Uploaded File"* ]] || kil_fail "upload through the proxy: $reply"

# The live log shows the first line while the build still sleeps.
seen=
for ((i = 0; i < 300; i++)); do
  log=$(curl -sS "${tls[@]}" "${auth[@]}" "$https/log/big")
  if [[ $log == *"first line from build.sh"* ]]; then seen=1; break; fi
  sleep 0.1
done
[[ -n $seen ]] || kil_fail "the live log never showed the build's first line: $log"
[[ $log != *"build.sh executed"* && $log != *"after the pause"* ]] ||
  kil_fail "the log was seen only after the build had ended: $log"
touch "$kil_tmp/log-seen"

for ((i = 0; i < 600; i++)); do
  log=$(curl -sS "${tls[@]}" "${auth[@]}" "$https/log/big")
  [[ $log == *"moved into /out/big.tar.gz"* || $log == *exiting* ]] && break
  sleep 0.1
done
[[ $log == *"Build files archived and moved into /out/big.tar.gz"* ]] || kil_fail "build did not finish: $log"

# The result comes back through the proxy intact.
curl -sS "${tls[@]}" "${auth[@]}" -o "$kil_tmp/result.tar.gz" "$https/out/big.tar.gz"
tar -xzOf "$kil_tmp/result.tar.gz" big/payload.bin | cmp -s - "$project/payload.bin" ||
  kil_fail "the payload in the downloaded result differs from the uploaded one"

echo "TLS proxy: refusal, large upload, live log and download as expected"
