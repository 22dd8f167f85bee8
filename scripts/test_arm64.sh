#!/usr/bin/env bash
# Cross-builds the core for ARM64 with Debian's aarch64 cross compiler and runs the engine
# tests and the conformance suite (every kernel, the NEON one included) under qemu-user. Build
# tree: build-arm64/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh cmake ninja-build g++-aarch64-linux-gnu qemu-user googletest \
  libsimde-dev
cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_WERROR=ON \
  -DTAVRIN_CORE_ONLY=ON -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  ${TAVRIN_CMAKE_ARGS:-}
cmake --build build-arm64 -j "$(nproc)" --target engine_tests conformance_tests
qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/tests/engine/engine_tests --gtest_brief=1
qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/tests/conformance/conformance_tests \
  --gtest_brief=1
