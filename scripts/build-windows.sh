#!/usr/bin/env bash
# Cross-builds the Windows server and its unit tests on Debian 12:
#
#   bash scripts/build-windows.sh
#
# Result: build-win/vyr-server.exe (self-contained: only system DLLs) and
# build-win/tests/vyr-unit-tests.exe. VYR_WIN_BUILD picks another build folder;
# extra arguments go to the configure step (e.g. -DVYR_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
BUILD=${VYR_WIN_BUILD:-$ROOT/build-win}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)

ensure_packages g++-mingw-w64-x86-64 cmake ninja-build googletest

# Lua is compiled by the build itself (scripts/lua-source.sh).
bash scripts/sqlite-windows.sh "$BUILD/sqlite"
bash scripts/microhttpd-windows.sh "$BUILD/microhttpd"
bash scripts/curl-windows.sh "$BUILD/curl"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DVYR_SQLITE_DIR="$BUILD/sqlite" \
  -DVYR_MICROHTTPD_DIR="$BUILD/microhttpd" \
  -DVYR_CURL_DIR="$BUILD/curl" "$@"
# The server first: a test that does not build yet must not hold it back.
cmake --build "$BUILD" -j"${VYR_JOBS:-2}" --target vyr-server

# A DLL that Windows does not ship would make the .exe fail on a clean
# machine; catch it here rather than at an operator's.
check_dlls() {
  local exe=$1 bad
  bad=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -viE '^(kernel32|user32|advapi32|ws2_32|msvcrt|shell32|ole32|bcrypt|crypt32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$' || true)
  if [ -n "$bad" ]; then
    echo "error: $exe needs DLLs that Windows does not ship:" >&2
    echo "$bad" >&2
    return 1
  fi
}
check_dlls "$BUILD/vyr-server.exe"
echo "Built $BUILD/vyr-server.exe"
cmake --build "$BUILD" -j"${VYR_JOBS:-2}" --target vyr-unit-tests
check_dlls "$BUILD/tests/vyr-unit-tests.exe"
echo "Built $BUILD/tests/vyr-unit-tests.exe"
