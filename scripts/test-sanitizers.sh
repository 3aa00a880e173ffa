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
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DVYR_WERROR=ON)

for part in "${parts[@]}"; do
  start=$SECONDS
  case "$part" in
    asan)
      flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
      cmake -S . -B build-asan "${common[@]}" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
      cmake --build build-asan --target vyr-server vyr-query vyr-unit-tests vyr-e2e-tests
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build-asan --output-on-failure -j2 --timeout 300 -LE 'soak|bench'
      ;;
    tsan)
      flags="-fsanitize=thread -fno-omit-frame-pointer"
      cmake -S . -B build-tsan "${common[@]}" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
      cmake --build build-tsan --target vyr-server vyr-query vyr-unit-tests vyr-e2e-tests
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
      build-tsan/tests/vyr-unit-tests --gtest_filter='LogFile*:Clock*:Console*'
      build-tsan/tests/vyr-e2e-tests --gtest_filter='ConsoleUnderLoad*:Admission.ConsoleKick*'
      ;;
    *)
      echo "unknown part: $part (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "sanitizers: $part clean in $((SECONDS - start)) s"
done
