#!/usr/bin/env bash
# Builds a static GNU libmicrohttpd for Windows (x86_64, MinGW-w64) from
# Debian's libmicrohttpd source package (Debian's patches applied), so the
# Windows server serves its monitoring endpoint with the same library as the
# Linux one. Plain HTTP only: no TLS library is pulled in.
#
#   bash scripts/microhttpd-windows.sh [OUT]   (OUT defaults to build-win/microhttpd)
#
# Result: OUT/include/microhttpd.h and OUT/lib/libmicrohttpd.a. The source is
# cached in OUT/src; nothing of the library is ever committed. A second run
# with an existing library does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
OUT=${1:-$ROOT/build-win/microhttpd}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
HOST=x86_64-w64-mingw32

if [ -f "$OUT/lib/libmicrohttpd.a" ] && [ -f "$OUT/include/microhttpd.h" ]; then
  echo "libmicrohttpd for Windows: $OUT (cached)"
  exit 0
fi

ensure_packages g++-mingw-w64-x86-64 dpkg-dev gcc make
TREE=$(debian_source libmicrohttpd "$OUT/src")
DSC=$(ls "$OUT/src"/libmicrohttpd_*.dsc | sort -V | tail -n 1)

BUILD="$OUT/src/build"
rm -rf "$BUILD"
mkdir -p "$BUILD"
# Only the library: no TLS, no examples, no documentation, no tests that
# would need curl. Statically linked into the server, so no DLL travels.
(cd "$BUILD" && CC=$HOST-gcc-posix "$TREE/configure" --host=$HOST --prefix="$OUT" \
  --enable-static --disable-shared --disable-https --without-gnutls \
  --disable-doc --disable-examples --disable-tools --disable-curl \
  --disable-nls >configure.log 2>&1 &&
  make -C src/microhttpd -j"${VYR_JOBS:-2}" >make.log 2>&1 &&
  make -C src/microhttpd install >install.log 2>&1 &&
  make -C src/include install >>install.log 2>&1) || {
  tail -n 30 "$BUILD"/*.log >&2
  echo "error: building libmicrohttpd for Windows failed" >&2
  exit 1
}
rm -rf "$BUILD"
echo "libmicrohttpd for Windows: $OUT ($(basename "$DSC" .dsc))"
