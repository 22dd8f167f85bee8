#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers (CUDA and benchmarks off: nvcc takes no
# sanitizer flags and no GPU code runs without a device):
#   build-asan: every test under AddressSanitizer + UndefinedBehaviorSanitizer;
#   build-tsan: the test programs of code that runs threads (the `threaded_tests` target: each
#               marked THREADED where it is declared, and the fuzz replays) under
#               ThreadSanitizer.
# Every report stops its test (-fno-sanitize-recover) and fails the script.
# Usage: scripts/sanitize.sh [asan|tsan]...   (default: both)
# TAVRIN_JOBS sets the build and test parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${TAVRIN_JOBS:-$(nproc)}"
which=("$@")
[ ${#which[@]} -eq 0 ] && which=(asan tsan)

# Leaks fail the run too; halt_on_error is the default for ASan and set for the others.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Suppressions only for leaks in system libraries, each with its reason in the file.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export QT_QPA_PLATFORM=offscreen

for kind in "${which[@]}"; do
  start=$(date +%s)
  case "$kind" in
    asan)
      bash scripts/configure_sanitizer_build.sh asan
      cmake --build build-asan -j "$jobs"
      (cd build-asan && ctest --output-on-failure -j "$jobs")
      ;;
    tsan)
      bash scripts/configure_sanitizer_build.sh tsan
      cmake --build build-tsan -j "$jobs" --target threaded_tests
      # Executables left unbuilt show up as "<target>_NOT_BUILT" tests: skip those.
      (cd build-tsan && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$')
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "$kind: $(($(date +%s) - start)) s"
done
