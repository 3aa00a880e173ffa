#!/usr/bin/env bash
# Builds everything from this checkout and runs every test, the quickest
# answers first: the Linux unit and end-to-end suites right after the Linux
# build, the third-party protocol clients, then the fuzz smoke run, the sanitizers, the Windows build under Wine,
# and last the soak and the benchmark smoke test.
#
# Every stage runs even when an earlier one failed, so one fault never hides
# the others' results; a stage that needs a stage that did not pass is
# reported as skipped. A table of every stage's result and time closes the
# output, and the exit status is 1 if any stage failed or was skipped.
#
# Adding a stage: write a function and add one `stage` line to the list at the
# end. The function runs in a subshell with `set -e` (its first failing
# command fails the stage), in the checkout's root folder. Something that must
# outlive its stage (a database server for the tests, say) registers its
# cleanup with `at_exit 'command'`, which runs when the whole script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# --- stages -----------------------------------------------------------------

dependencies() {
  bash scripts/deps.sh
}

linux_build() {
  # The test build carries the crash trigger that the crash report's
  # end-to-end test needs; builds for operators never do. The test programs
  # get line tables only, the server its full debug information (see
  # tests/CMakeLists.txt).
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON -DVYR_CRASH_TRIGGER=ON \
    -DVYR_TEST_FULL_DEBUG_INFO=OFF
  cmake --build build
}

# ctest runs every test exactly once over these three stages: the soak and
# the benchmark smoke test carry the labels soak and bench, the third-party
# protocol clients the label clients, everything else runs in the first,
# beside a PostgreSQL server of its own so that the database suites run on
# PostgreSQL as well as on SQLite.
linux_tests() {
  bash scripts/with-postgres.sh ctest --test-dir build --output-on-failure -j2 --timeout 300 --no-tests=error -LE 'soak|bench|clients'
}

# Clients nobody here wrote (python3-rcon, rcon-srcds, promtool, qstat,
# systemd-analyze) against the real server. A client that scripts/deps.sh
# could not install makes its test skip; the reasons are repeated here so a
# skip is never mistaken for a pass.
protocol_clients() {
  local rc=0
  ctest --test-dir build --output-on-failure -j2 --timeout 300 --no-tests=error -L clients || rc=$?
  if grep -h '^SKIPPED:' build/Testing/Temporary/LastTest.log 2>/dev/null; then
    echo "warning: the clients tests above were skipped, not passed"
  fi
  return $rc
}

# The soak (one minute, 50 players behind a lossy proxy) and the benchmark
# smoke test.
linux_soak_and_bench() {
  ctest --test-dir build --output-on-failure -j2 --timeout 300 --no-tests=error -L 'soak|bench'
}

# The Debian package made from the Linux build (nothing is compiled again),
# its contents and lintian's verdict, and the packaged server started from
# the unpacked package until its start line. The build folder goes back to
# the release archive's layout afterwards.
debian_package() {
  bash scripts/package.sh build
  cmake -S . -B build -DVYR_DEB_PACKAGE=OFF >/dev/null
  python3 tests/clients/package_check.py build/vyr-server_*.deb
}

# Every parser under the fuzzer for 8 s each.
fuzz_smoke() {
  bash scripts/fuzz.sh 8
}

sanitizers_asan() {
  bash scripts/test-sanitizers.sh asan
}

sanitizers_tsan() {
  bash scripts/test-sanitizers.sh tsan
}

# The Windows build: its unit tests under Wine, and the end-to-end suite of
# the Linux build driving vyr-server.exe under Wine.
windows_under_wine() {
  VYR_LINUX_BUILD=build bash scripts/test-windows.sh --e2e
}

# --- machinery --------------------------------------------------------------

stage_names=()
stage_results=()
stage_seconds=()
declare -A result_of=()

# Cleanups registered by stages; kept in a file because each stage is a
# subshell whose variables die with it.
cleanup_file=$(mktemp)
at_exit() { printf '%s\n' "$*" >>"$cleanup_file"; }
run_cleanups() {
  local line
  [ -f "$cleanup_file" ] || return 0
  while IFS= read -r line; do
    eval "$line" || echo "warning: cleanup failed: $line" >&2
  done <"$cleanup_file"
  rm -f "$cleanup_file"
}
trap run_cleanups EXIT

duration() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }

# stage NAME [--needs OTHER-STAGE]... FUNCTION
stage() {
  local name=$1 needed=() missing="" start=$SECONDS n rc result
  shift
  while [ "$1" = --needs ]; do
    needed+=("$2")
    shift 2
  done
  echo "== $name ($(duration $SECONDS) so far)"
  for n in "${needed[@]}"; do
    [ "${result_of[$n]:-}" = passed ] || missing=$n
  done
  if [ -n "$missing" ]; then
    echo "skipped: needs \"$missing\", which did not pass"
    result=skipped
  else
    set +e
    (set -e; "$@")
    rc=$?
    set -e
    if [ $rc -eq 0 ]; then result=passed; else result=FAILED; fi
  fi
  echo "== $name: $result in $(duration $((SECONDS - start)))"
  stage_names+=("$name")
  stage_results+=("$result")
  stage_seconds+=($((SECONDS - start)))
  result_of[$name]=$result
}

# --- the run ----------------------------------------------------------------

stage "dependencies" dependencies
stage "Linux build" linux_build
stage "Linux unit and end-to-end tests" --needs "Linux build" linux_tests
stage "third-party protocol clients" --needs "Linux build" protocol_clients
stage "fuzz smoke" fuzz_smoke
stage "sanitizers: address and undefined behaviour" sanitizers_asan
stage "sanitizers: threads" sanitizers_tsan
stage "Windows build and tests under Wine" windows_under_wine
stage "soak and benchmark smoke" --needs "Linux build" linux_soak_and_bench
stage "Debian package" --needs "Linux build" debian_package

run_cleanups
echo
echo "== Summary ($(duration $SECONDS) in all)"
not_passed=()
for i in "${!stage_names[@]}"; do
  printf '   %-8s %14s   %s\n' "${stage_results[$i]}" "$(duration "${stage_seconds[$i]}")" "${stage_names[$i]}"
  [ "${stage_results[$i]}" = passed ] || not_passed+=("${stage_names[$i]}")
done
if [ ${#not_passed[@]} -eq 0 ]; then
  echo "== All ${#stage_names[@]} stages passed"
  exit 0
fi
echo "== ${#not_passed[@]} of ${#stage_names[@]} stages did not pass:"
printf '   %s\n' "${not_passed[@]}"
exit 1
