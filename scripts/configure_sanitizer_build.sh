#!/usr/bin/env bash
# Configures a sanitizer build tree from its CMake preset (CMakePresets.json), shared by
# scripts/sanitize.sh and scripts/soak.sh.
#   scripts/configure_sanitizer_build.sh asan|tsan      -> build-asan/ or build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh clang-14 libclang-rt-14-dev
cmake --preset "$1" ${TAVRIN_CMAKE_ARGS:-} >/dev/null
