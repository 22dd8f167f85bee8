#!/usr/bin/env bash
# Installs what Tavrin needs on a fresh Debian 12 machine, then configures and builds it
# in build/. Safe to run again: it only installs what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          qt6-base-dev qt6-svg-dev libgl-dev libsimde-dev libxxhash-dev libopenmpi-dev openmpi-bin
          librdkit-dev libboost-dev zlib1g-dev rdkit-data)
bash scripts/install_packages.sh "${packages[@]}"

# nvcc lives outside PATH on most CUDA installs.
if ! command -v nvcc >/dev/null && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH=/usr/local/cuda/bin:$PATH
fi

cmake --preset default ${TAVRIN_CMAKE_ARGS:-}
cmake --build build -j "$(nproc)"
