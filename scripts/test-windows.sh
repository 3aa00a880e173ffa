#!/usr/bin/env bash
# Cross-builds the Windows server and runs its unit tests under Wine:
#
#   bash scripts/test-windows.sh            unit tests (vyr-unit-tests.exe)
#   bash scripts/test-windows.sh --e2e      also the Linux end-to-end suite,
#                                           driving vyr-server.exe under Wine
#
# GTEST_FILTER and the other GTEST_* variables reach the tests as usual.
# Wine keeps its state in build-win/wine (VYR_WINEPREFIX picks another), so
# nothing outside the build folder changes. The e2e suite is built in
# build-win/linux unless VYR_LINUX_BUILD names a configured Linux build folder
# to reuse (scripts/test.sh passes its own). Exit status 0 only when every
# suite that ran passed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
BUILD=${VYR_WIN_BUILD:-$ROOT/build-win}

E2E=0
for arg in "$@"; do
  case "$arg" in
    --e2e) E2E=1 ;;
    *) echo "usage: $0 [--e2e]" >&2; exit 2 ;;
  esac
done

ensure_packages wine64
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINE" ] || WINE=$(command -v wine64)
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

started=$(date +%s)
VYR_WIN_BUILD="$BUILD" bash scripts/build-windows.sh
built=$(date +%s)

mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
export WINEPREFIX=${VYR_WINEPREFIX:-$BUILD/wine}
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: console programs need neither, and their installers
# would wait for a click that never comes.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only; no window may open on a desktop.
unset DISPLAY WAYLAND_DISPLAY
# Wine reads Unix file names in the locale's character set: without a UTF-8
# locale a folder named in Cyrillic would not be found by the Windows side.
export LC_ALL=C.UTF-8

# The first start creates the prefix, which takes long; afterwards a start
# costs about a second.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  timeout 600 "$WINE" wineboot -i >/dev/null 2>&1 || {
    echo "error: the Wine prefix could not be created within 10 minutes" >&2
    exit 1
  }
fi

# Lets the wineserver of our prefix, and only it, end on its own once the
# last program is gone (it shuts its helper processes down itself).
wait_wineserver() {
  timeout 60 "$WINESERVER" -w || echo "warning: the wineserver of $WINEPREFIX is still running" >&2
}
trap wait_wineserver EXIT
# One wineserver for a whole suite, kept for 5 s after its last program (a
# wineserver that a program starts ends at once): otherwise every server
# start in the e2e suite would pay for a new wineserver, about 3 s each.
persistent_wineserver() {
  timeout 60 "$WINESERVER" -w || true
  "$WINESERVER" -p5 || echo "warning: no persistent wineserver; every start will be slower" >&2
}

status=0
echo "== Unit tests under Wine"
persistent_wineserver
# The tests use relative paths for their scratch files: keep them in the
# build folder, like ctest does for the Linux build.
if (cd "$BUILD/tests" && timeout 900 "$WINE" ./vyr-unit-tests.exe); then
  unit="passed"
else
  unit="FAILED"
  status=1
fi
tested=$(date +%s)

e2e="not run"
if [ "$E2E" = 1 ]; then
  echo "== End-to-end tests (Linux suite, Windows server under Wine)"
  if ! grep -q VYR_SERVER_CMD "$ROOT/tests/e2e/harness.cpp"; then
    echo "error: the e2e harness does not read VYR_SERVER_CMD yet" >&2
    e2e="FAILED"
    status=1
  else
    bash scripts/deps.sh
    if [ -n "${VYR_LINUX_BUILD:-}" ]; then
      LINUX_BUILD=$(cd "$VYR_LINUX_BUILD" && pwd)
    else
      LINUX_BUILD=$BUILD/linux
      cmake -S "$ROOT" -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$LINUX_BUILD" -j"${VYR_JOBS:-2}" --target vyr-e2e-tests
    # The harness copies the last word (the .exe) into each test's folder
    # and starts it with the words before it.
    export VYR_SERVER_CMD="$WINE $BUILD/vyr-server.exe"
    persistent_wineserver
    if timeout 1800 "$LINUX_BUILD/tests/vyr-e2e-tests"; then
      e2e="passed"
    else
      e2e="FAILED"
      status=1
    fi
  fi
fi
finished=$(date +%s)

# On stderr, so that gtest's own summary stays the last thing on stdout.
echo "== Windows build: $((built - started)) s; unit tests: $unit ($((tested - built)) s);" \
  "end-to-end: $e2e ($((finished - tested)) s)" >&2
exit $status
