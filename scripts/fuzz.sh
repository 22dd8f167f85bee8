#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and runs each for
# SECONDS (default 60), one process per target, as many at once as there are cores
# (TAVRIN_JOBS sets that). Inputs that crash go to
# fuzz-crashes/<target>/; new coverage goes to fuzz-work/<target>/ (the committed seeds in
# fuzz/corpus/ are read, never written). Exits non-zero when any target found a crash.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_unity_reader fuzz_indexer fuzz_loader fuzz_compare)

# Longest input per target: enough for a few records of text or a few small libraries.
declare -A max_len=([fuzz_unity_reader]=8192 [fuzz_indexer]=8192 [fuzz_loader]=8192
                    [fuzz_compare]=4096)

need=(clang-14 libclang-rt-14-dev cmake ninja-build libcli11-dev)
bash scripts/install_packages.sh "${need[@]}" || exit 1

cmake --preset fuzz >build-fuzz.log 2>&1 &&
  cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}" >>build-fuzz.log 2>&1
if [ $? -ne 0 ]; then
  tail -40 build-fuzz.log
  echo "fuzz: the fuzz targets did not build (log: build-fuzz.log)"
  exit 1
fi

# A unit this slow (seconds) is saved as slow-unit-* and replayed (see below).
slow_seconds=${TAVRIN_FUZZ_SLOW_SECONDS:-10}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzz_one() {  # target; prints its one-line result, exits non-zero on a crash
  local t=$1
  local work="$root/fuzz-work/$t" crashes="$root/fuzz-crashes/$t" log="$root/fuzz-work/$t.log"
  mkdir -p "$work" "$crashes"
  local start rc pid
  start=$(date +%s)
  "$root/build-fuzz/fuzz/$t" "$work" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=25 -rss_limit_mb=2048 \
    -report_slow_units="$slow_seconds" \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 &
  pid=$!
  wait $pid
  rc=$?
  # libFuzzer ends without running destructors: remove the target's scratch folder here.
  rm -rf "/dev/shm/tavrin_fuzz_$pid" "${TMPDIR:-/tmp}/tavrin_fuzz_$pid"
  local took execs cov found
  took=$(($(date +%s) - start))
  rm -f "$log.replay"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  # Crash, leak, timeout and out-of-memory artifacts fail the run. A slow unit may only have
  # met a stalled machine: it is replayed once, and fails only if it is slow again.
  found=$(find "$crashes" -type f -newermt "@$start" ! -name 'slow-unit-*' | wc -l)
  local notes="" unit replay_start replay_took replay_rc
  while IFS= read -r unit; do
    [ -n "$unit" ] || continue
    replay_start=$(date +%s)
    "$root/build-fuzz/fuzz/$t" -timeout=25 -rss_limit_mb=2048 "$unit" >>"$log.replay" 2>&1
    replay_rc=$?
    replay_took=$(($(date +%s) - replay_start))
    if [ $replay_rc -ne 0 ] || [ $replay_took -ge "$slow_seconds" ]; then
      notes+="    slow unit $(basename "$unit") took ${replay_took}s again on replay (exit $replay_rc)"$'\n'
      found=$((found + 1))
    else
      notes+="    note: $(basename "$unit") was slow once, ${replay_took}s on replay: a stall, not a fault"$'\n'
      rm -f "$unit"
    fi
  done < <(find "$crashes" -type f -newermt "@$start" -name 'slow-unit-*')
  if [ $rc -ne 0 ] || [ "$found" -gt 0 ]; then
    echo "FAIL $t: exit $rc, ${execs:-?} runs in ${took}s, $found input(s) in fuzz-crashes/$t (log: fuzz-work/$t.log)"
    printf '%s' "$notes"
    grep -m1 -A12 'ERROR:\|check failed\|runtime error' "$log" | head -14 | sed 's/^/    /'
    return 1
  fi
  echo "ok   $t: ${execs:-?} runs in ${took}s, coverage ${cov:-?}, no crash"
  printf '%s' "$notes"
}

jobs=${TAVRIN_JOBS:-$(nproc)}
mkdir -p "$root/fuzz-work"
failed=0
summary=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    fuzz_one "$t" >"$root/fuzz-work/$t.result" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    wait "${pids[$k]}" || failed=1
    cat "$root/fuzz-work/${batch[$k]}.result"
    summary+=("$(head -1 "$root/fuzz-work/${batch[$k]}.result")")
  done
done
echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit $failed
