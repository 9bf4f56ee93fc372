#!/usr/bin/env bash
# Runs the browser walk (walk.mjs) against the service binary.
#
# Usage: run.sh KILNYARD_BINARY WORK_FOLDER
# Installs the locked node packages into WORK_FOLDER (in the build tree, so the
# source tree stays clean), runs the walk with TMPDIR pointing at a fresh folder
# (Chromium's profile and the service's home go there) and removes that folder
# afterwards. On failure the screenshot and page text are in artifacts/ here.
set -euo pipefail

binary=$(realpath "$1")
work=$2
here=$(cd "$(dirname "$0")" && pwd)

command -v node >/dev/null || { echo "node is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
major=$(node -p 'process.versions.node.split(".")[0]')
((major >= 18)) || { echo "node $(node --version) is too old: playwright-core needs 18 or later" >&2; exit 1; }

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/walk.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kilnyard-browser.XXXXXX")
cleanup() {
  # Should node have been killed, its service would be left: stop it by its PID.
  if [[ -s $scratch/service.pid ]]; then kill "$(cat "$scratch/service.pid")" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$here/artifacts"
TMPDIR=$scratch node "$work/walk.mjs" "$binary" "$here/artifacts" "$scratch/service.pid"
