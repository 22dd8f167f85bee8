#!/usr/bin/env bash
# The pytest suite: the Python package (tavrin) and the command line's molecule input, names
# in --matches and --plot. Cheap on purpose: the module is built in the regular build tree
# (build/), where the core is built already, and the package runs from build/python; only
# nanobind comes from PyPI, into build-python/venv (Debian's numpy and RDKit stay visible).
# Then `pip install .` into that venv as README says (it reuses build/, so only the module is
# compiled) and the package tests against that install; TAVRIN_TEST_PIP=0 leaves that out.
# Needs the regular build (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_packages.sh python3-venv python3-dev python3-numpy python3-pytest \
  python3-rdkit rdkit-data python3-pandas
root=$PWD
venv=build-python/venv
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
if ! "$venv/bin/python" -c 'import nanobind' 2>/dev/null; then
  "$venv/bin/pip" install --quiet --disable-pip-version-check "nanobind>=2.0,<3"
fi
cmake build -DTAVRIN_PYTHON=ON -DPython_EXECUTABLE="$root/$venv/bin/python" >/dev/null
cmake --build build -j "${TAVRIN_JOBS:-$(nproc)}" --target _tavrin

run_pytest() {
  (cd python/tests && TAVRIN_CLI="$root/build/tavrin" QT_QPA_PLATFORM=offscreen \
    "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
}
PYTHONPATH="$root/build/python" run_pytest

if [ "${TAVRIN_TEST_PIP:-1}" = 1 ]; then
  # README's `pip install .`: in this source tree it builds the module in build/ (done above)
  # and packages it; the suite then runs against the installed package.
  log=build-python/pip-install.log
  if ! "$venv/bin/pip" install -v --disable-pip-version-check . >"$log" 2>&1; then
    tail -30 "$log"
    echo "test_python: pip install . failed (log: $log)" >&2
    exit 1
  fi
  if ! grep -q 'Reusing the C++ build in' "$log"; then
    echo "test_python: pip install . compiled the core again instead of reusing build/ (log: $log)" >&2
    exit 1
  fi
  # From python/tests, the installed package (not the source folder) is the one imported.
  run_pytest test_tavrin.py
fi
