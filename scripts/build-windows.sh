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

# Everything the three library scripts below install, here and once: two
# apt-get runs at the same time would wait on each other's lock.
ensure_packages g++-mingw-w64-x86-64 cmake ninja-build googletest dpkg-dev gcc make tcl

# The C libraries (Lua is compiled by the build itself, scripts/lua-source.sh).
# Their source packages are fetched one after the other (apt-get source and
# the deb-src entries it may need to add are not safe to run side by side);
# then the three builds run at the same time: they spend most of their time
# in configure scripts, one compiler run after another, which would leave a
# core idle if they ran in turn. Each writes to a log of its own, shown once
# it is done so the three never interleave.
libraries=(sqlite:libsqlite3.a:sqlite3 microhttpd:libmicrohttpd.a:libmicrohttpd curl:libcurl.a:curl)
for entry in "${libraries[@]}"; do
  IFS=: read -r name archive package <<<"$entry"
  [ -f "$BUILD/$name/lib/$archive" ] || debian_source "$package" "$BUILD/$name/src" >/dev/null
done
pids=()
for entry in "${libraries[@]}"; do
  IFS=: read -r name archive package <<<"$entry"
  bash "scripts/$name-windows.sh" "$BUILD/$name" >"$BUILD/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!libraries[@]}"; do
  name=${libraries[$i]%%:*}
  wait "${pids[$i]}" || failed=1
  cat "$BUILD/$name.log"
done
[ "$failed" = 0 ] || { echo "error: a C library for Windows did not build (see above)" >&2; exit 1; }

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
