#!/usr/bin/env bash
# Checks deploy/kilnyard.service: systemd-analyze verify accepts it without a
# single warning, and the unit keeps its sandbox settings. Exits 77 (skipped)
# where systemd-analyze is absent.
#
# Usage: unit_test.sh KILNYARD_BINARY
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
unit=$here/../../deploy/kilnyard.service
source "$here/service_lib.sh"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is absent: skipped"
  exit 77
fi
kil_scratch

# verify insists that ExecStart names an executable: point it at the built binary.
grep -qx 'ExecStart=/usr/local/bin/kilnyard --port=8080' "$unit" ||
  kil_fail "ExecStart must run /usr/local/bin/kilnyard, where cmake --install puts it"
sed "s|^ExecStart=/usr/local/bin/kilnyard|ExecStart=$binary|" "$unit" >"$kil_tmp/kilnyard.service"
if ! out=$(cd "$kil_tmp" && systemd-analyze verify "$kil_tmp/kilnyard.service" 2>&1) || [[ -n $out ]]; then
  kil_fail "systemd-analyze verify: $out"
fi

# The settings the deployment relies on, each as one exact line.
required=(
  User=kilnyard StateDirectory=kilnyard WorkingDirectory=/var/lib/kilnyard
  Restart=on-failure UMask=0077 NoNewPrivileges=yes CapabilityBoundingSet=
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes
  RestrictSUIDSGID=yes ProtectKernelTunables=yes ProtectKernelModules=yes
  ProtectKernelLogs=yes ProtectControlGroups=yes RestrictNamespaces=yes
  LockPersonality=yes RestrictRealtime=yes SystemCallArchitectures=native
  'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'
)
for line in "${required[@]}"; do
  grep -qxF "$line" "$unit" || kil_fail "the unit lacks the line: $line"
done
# Builds run sh and whatever build.sh runs: nothing may forbid executing programs,
# and with ProtectSystem=strict the home must be the only writable path.
forbidden=$(grep -E '^(NoExecPaths|ExecPaths|MemoryDenyWriteExecute|SystemCallFilter|ReadWritePaths|DynamicUser)=' "$unit" || true)
[[ -z $forbidden ]] || kil_fail "the unit must not set: $forbidden"

echo "systemd unit: verified"
