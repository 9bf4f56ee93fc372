#!/usr/bin/env bash
# Unpack speed against the reference tools, measured in the same run: a copy of
# /usr/include packed as .tar.gz, .tar.zst, .tar.xz and .zip, each unpacked into a
# fresh folder by unpack_bench, GNU tar -xf, bsdtar -xf (unzip -q for zip). Prints
# the best of RUNS wall times per tool and the ratio of ours to the faster reference.
# The tree packed is a copy of SRC_DIR (default /usr/include).
# Usage: bench/unpack.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
build=${1:-build-bench}
runs=${2:-3}

if [[ ! -x ${build}/src/build/unpack_bench ]]; then
  cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "${build}" unpack_bench
fi
tool=$(realpath "${build}/src/build/unpack_bench")

cp -r "${SRC_DIR:-/usr/include}/." "${work}/include"
(cd "${work}" &&
  tar -cf src.tar include &&
  gzip -c src.tar > src.tar.gz &&
  zstd -q -c src.tar > src.tar.zst &&
  xz -T1 -c src.tar > src.tar.xz &&
  zip -qry src.zip include &&
  rm -rf include src.tar)

# best wall time in seconds of running "$@" in a fresh folder, RUNS times
best() {
  local b=999999 t0 t1 d
  for ((i = 0; i < runs; i++)); do
    d=$(mktemp -d -p "${work}")
    t0=$(date +%s.%N)
    (cd "${d}" && "$@" >/dev/null)
    t1=$(date +%s.%N)
    rm -rf "${d}"
    b=$(echo "${t1} ${t0} ${b}" | awk '{t = $1 - $2; print (t < $3) ? t : $3}')
  done
  echo "${b}"
}

printf '%-10s %9s %9s %9s %7s\n' format ours gnu/unzip bsdtar ratio
for ext in tar.gz tar.zst tar.xz zip; do
  src="${work}/src.${ext}"
  ours=$(best "${tool}" "${src}" out)
  if [[ ${ext} == zip ]]; then
    ref1=$(best unzip -q "${src}")
    ref2=${ref1}
  else
    ref1=$(best tar -xf "${src}")
    ref2=$(best bsdtar -xf "${src}")
  fi
  awk -v e="${ext}" -v o="${ours}" -v a="${ref1}" -v b="${ref2}" \
    'BEGIN { r = (a < b) ? a : b; printf "%-10s %9.3f %9.3f %9.3f %7.2f\n", e, o, a, b, o / r }'
done
