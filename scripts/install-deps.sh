#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev liblz4-dev
  libzstd-dev libsnappy-dev libbrotli-dev libarchive-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  curl tar libarchive-tools zip unzip zstd lz4 xz-utils bzip2 gzip brotli pigz
  util-linux procps python3
  chromium gcc nginx-light openssl
)
# The browser test runs on node; a node from elsewhere (18 or later) is kept.
command -v node >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
