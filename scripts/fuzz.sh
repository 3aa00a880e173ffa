#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for the given
# number of seconds, starting from its committed seeds in tests/fuzz/corpus.
# New inputs go to build-fuzz/corpus, crashes to build-fuzz/crashes; any crash,
# leak, sanitizer report or broken property fails the script.
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds="${1:-60}"
shift || true
root="$PWD"
build="$root/build-fuzz"

bash scripts/deps.sh
# libFuzzer and the sanitizer runtimes come with clang's runtime package.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/f.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/f.cpp" -o "$probe/f" 2>/dev/null; then
  ensure_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVYR_FUZZ=ON -DVYR_BUILD_TESTS=OFF -DVYR_WERROR=ON >/dev/null
cmake --build "$build" --target vyr-fuzz

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(server_packets luaargs manifest config json utf8 rcon)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# One target for the given time, its output in its own log.
fuzz_one() {
  local t=$1 corpus="$build/corpus/$1" crashes="$build/crashes/$1"
  mkdir -p "$corpus" "$crashes"
  # Each target starts in its own folder: some write files as they run.
  (cd "$build" && "$build/tests/fuzz/vyr-fuzz-$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$root/tests/fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1)
}
# A fuzzer keeps one core busy: two run side by side (VYR_FUZZ_JOBS picks
# another number), each still for its full time; their results are reported
# in the order of the list once both are done.
jobs="${VYR_FUZZ_JOBS:-2}"
failed=()
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    echo "== fuzzing $t for ${seconds}s"
    fuzz_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    t=${batch[$i]}
    if wait "${pids[$i]}"; then
      echo "-- $t:"
      grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$build/fuzz-$t.log" || true
    else
      echo "!! $t failed; the end of its output:"
      tail -n 60 "$build/fuzz-$t.log"
      failed+=("$t")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz failures: ${failed[*]} (inputs in $build/crashes)"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
