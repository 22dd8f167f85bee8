#!/usr/bin/env bash
# Fails when a C++ or CUDA source of the repository is not formatted as .clang-format says.
# Fix with: git ls-files '*.cpp' '*.h' '*.cu' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh clang-format
git ls-files -z '*.cpp' '*.h' '*.cu' | xargs -0 clang-format --dry-run -Werror
echo "format: every source file is formatted"
