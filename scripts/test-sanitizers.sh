#!/usr/bin/env bash
# The test suites under the sanitizers, each build in its own folder:
#  1. build-asan: every unit and end-to-end test (the soak and the benchmark
#     smoke test excepted: its tools are not built here, and timings under
#     the sanitizers measure nothing) with
#     AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer; any
#     report fails the test that caused it (the server under test is built the
#     same way, so its reports fail the e2e test through its exit status).
#  2. build-tsan: the threaded parts (log, clock, console reader) under
#     ThreadSanitizer: their unit tests and end-to-end runs that type console
#     lines while players talk.
#   bash scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(asan tsan)

bash scripts/deps.sh

# Runs a gtest binary on a filter once every pattern of the filter has shown
# that it selects at least one test: a renamed or moved test must fail this
# script, not drop out of the sanitizer run without a word.
run_gtest_filtered() {
  local bin=$1 filter=$2 patterns pattern count
  # The positive patterns: those before a '-', separated by ':'.
  IFS=: read -ra patterns <<<"${filter%%-*}"
  for pattern in "${patterns[@]}"; do
    count=$("$bin" --gtest_list_tests --gtest_filter="$pattern" | grep -c '^  ' || true)
    if [ "$count" -eq 0 ]; then
      echo "error: the filter '$pattern' selects no test in $bin" >&2
      return 1
    fi
  done
  "$bin" --gtest_filter="$filter"
}

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DVYR_WERROR=ON)

for part in "${parts[@]}"; do
  start=$SECONDS
  case "$part" in
    asan)
      flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
      cmake -S . -B build-asan "${common[@]}" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
      cmake --build build-asan --target vyr-server vyr-query vyr-unit-tests vyr-server-unit-tests vyr-e2e-tests
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build-asan --output-on-failure -j2 --timeout 300 --no-tests=error -LE 'soak|bench|clients'
      ;;
    tsan)
      flags="-fsanitize=thread -fno-omit-frame-pointer"
      cmake -S . -B build-tsan "${common[@]}" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
      cmake --build build-tsan --target vyr-server vyr-query vyr-unit-tests vyr-server-unit-tests vyr-e2e-tests
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
      run_gtest_filtered build-tsan/tests/vyr-unit-tests 'LogFile*:Clock*:Console*:*DbWorker*:*ScriptDb*'
      run_gtest_filtered build-tsan/tests/vyr-e2e-tests 'ConsoleUnderLoad*:Admission.ConsoleKick*'
      ;;
    *)
      echo "unknown part: $part (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "sanitizers: $part clean in $((SECONDS - start)) s"
done
