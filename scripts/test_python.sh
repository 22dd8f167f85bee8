#!/usr/bin/env bash
# The pytest suite: the command line's molecule input, names in --matches and --plot, run as
# a user runs them against build/tavrin. Needs the regular build (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh python3-pytest python3-rdkit rdkit-data
cd python/tests
TAVRIN_CLI="$PWD/../../build/tavrin" QT_QPA_PLATFORM=offscreen \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_cli.py
