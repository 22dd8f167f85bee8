#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), runs every test with CTest, then the pytest suite
# (scripts/test_python.sh). The same configuration as scripts/demo.sh, so after the demo only
# the tests are left to build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)")
bash scripts/test_python.sh
