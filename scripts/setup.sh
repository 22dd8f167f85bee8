#!/usr/bin/env bash
# Installs what Tavrin needs on a fresh Debian 12 machine, then configures and builds it
# in build/. Safe to run again: it only installs what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          qt6-base-dev qt6-svg-dev libgl-dev libsimde-dev libxxhash-dev libopenmpi-dev openmpi-bin
          librdkit-dev libboost-dev zlib1g-dev rdkit-data)
echo "setup: checking the Debian packages (installs what is missing)"
bash scripts/install_packages.sh "${packages[@]}"

# nvcc lives outside PATH on most CUDA installs.
if ! command -v nvcc >/dev/null && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH=/usr/local/cuda/bin:$PATH
fi

echo "setup: configuring build/"
cmake --preset default ${TAVRIN_CMAKE_ARGS:-} >/dev/null
# Ninja's "[done/total]" lines become a line per 5 %; anything else (a warning, an error) shows
# as it is. The first build takes about 7 minutes on 2 cores; later runs rebuild what changed.
echo "setup: building in build/ ($(nproc) jobs; about 7 minutes the first time on 2 cores)"
cmake --build build -j "$(nproc)" | awk -F'[][/]' '
  /^\[[0-9]+\/[0-9]+\] / { p = int(100 * $2 / $3)
                          if (p >= last + 5 || $2 == $3) { printf "setup: build %3d%% (%d of %d steps)\n", p, $2, $3; last = p; fflush() }
                          next }
  /^ninja: no work to do/ { print "setup: build up to date"; next }
  { print; fflush() }'
echo "setup: done"
