#!/usr/bin/env bash
# cmake --install puts the service binary into PREFIX/bin, and the installed binary
# serves: started in a fresh home with an account, it answers GET /upload.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/service_lib.sh"
kil_scratch

cmake --install "$build" --prefix "$kil_tmp/prefix" >"$kil_tmp/install.log" ||
  kil_fail "cmake --install: $(cat "$kil_tmp/install.log")"
installed=$kil_tmp/prefix/bin/kilnyard
[[ -x $installed ]] || kil_fail "no executable bin/kilnyard under the prefix: $(cat "$kil_tmp/install.log")"

mkdir "$kil_tmp/home"
kil_write_pass "$kil_tmp/home" admin 'install check'
port=$(kil_free_port)
kil_start_service "$installed" "$kil_tmp/home" "$port"
page=$(curl -sS --user 'admin:install check' "http://127.0.0.1:$port/upload")
[[ $page == *'<input type="file" name="myFile" />'* ]] || kil_fail "the installed service's upload page: $page"
[[ -d $kil_tmp/home/out ]] || kil_fail "the installed service made no out/ in its home"

echo "cmake --install: bin/kilnyard installed and serving"
