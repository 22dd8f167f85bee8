#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), runs every test with CTest, then the pytest suite
# (scripts/test_python.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
TAVRIN_CMAKE_ARGS="-DTAVRIN_WERROR=ON ${TAVRIN_CMAKE_ARGS:-}" bash scripts/setup.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)")
bash scripts/test_python.sh
