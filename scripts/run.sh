#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it in its own working
# folder (default: ./var beside the sources; KILNYARD_HOME overrides it).
# Arguments are passed to the service, e.g. --port=9000.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIL_TESTS=OFF >/dev/null
ninja -C build-release kilnyard

home=${KILNYARD_HOME:-$PWD/var}
mkdir -p "$home"
cd "$home"
exec "$OLDPWD/build-release/src/server/kilnyard" "$@"
