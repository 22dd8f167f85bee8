#!/usr/bin/env bash
# Configures a sanitizer build tree, shared by scripts/sanitize.sh and scripts/soak.sh.
#   scripts/configure_sanitizer_build.sh DIR SANITIZERS    e.g. build-asan address,undefined
# clang at -O1 with line tables: it compiles about three times faster than GCC at -O2 with
# these sanitizers, which keeps the CI budget, and reports still name file and line.
# _GLIBCXX_ASSERTIONS adds bounds checks to the standard containers (ABI-compatible with the
# uninstrumented system libraries). CUDA is off: nvcc takes no sanitizer flags.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh clang-14 libclang-rt-14-dev
# No -Werror here: the regular build keeps the tree warning free with GCC; another compiler's
# extra warnings should not fail a sanitizer run.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1 -D_GLIBCXX_ASSERTIONS" \
  -DTAVRIN_WERROR=OFF -DTAVRIN_CUDA=OFF -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_SANITIZE="$2" >/dev/null
