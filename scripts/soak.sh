#!/usr/bin/env bash
# Soak (not part of CI): a thousand rounds of index (both roles), load (both roles) and
# compare through the window's controller on the real core, under ASan + UBSan, printing the
# resident set as it goes. Fails on any sanitizer report, any job that ends wrongly, or a
# resident set that grows by more than the bound after the warm-up.
# Usage: scripts/soak.sh [driver options]   e.g. --rounds 1000 --compounds 1000 --bound-mib 64
# Builds into build-asan (the same tree and configuration as scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/configure_sanitizer_build.sh asan
cmake --build build-asan -j "${TAVRIN_JOBS:-$(nproc)}" --target tavrin_soak
# A small quarantine: freed blocks held back for use-after-free checks would otherwise look
# like growth for the first few hundred megabytes.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16:malloc_context_size=10}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavrin_soak.XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
build-asan/tests/soak/tavrin_soak "$@" "$work"
echo "soak: $(($(date +%s) - start)) s"
