#!/usr/bin/env bash
# Installs the tools the benchmarks under bench/ measure against or load with.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  wrk nginx-light curl openssl
  procps xxd python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
