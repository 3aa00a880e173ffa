#!/usr/bin/env bash
# Builds a static libcurl for Windows (x86_64, MinGW-w64) from Debian's curl
# source package (Debian's patches applied), for the scripts' HTTP client.
# TLS is Windows' own (Schannel): certificates are checked against the
# system's store, and no TLS library travels with the server. Only HTTP and
# HTTPS are built in.
#
#   bash scripts/curl-windows.sh [OUT]   (OUT defaults to build-win/curl)
#
# Result: OUT/include/curl/curl.h and OUT/lib/libcurl.a. The source is cached
# in OUT/src; nothing of the library is ever committed. A second run with an
# existing library does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
OUT=${1:-$ROOT/build-win/curl}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
HOST=x86_64-w64-mingw32

if [ -f "$OUT/lib/libcurl.a" ] && [ -f "$OUT/include/curl/curl.h" ]; then
  echo "libcurl for Windows: $OUT (cached)"
  exit 0
fi

ensure_packages g++-mingw-w64-x86-64 dpkg-dev gcc make
TREE=$(debian_source curl "$OUT/src")
DSC=$(ls "$OUT/src"/curl_*.dsc | sort -V | tail -n 1)

BUILD="$OUT/src/build"
rm -rf "$BUILD"
mkdir -p "$BUILD"
# HTTP and HTTPS over Schannel, the threaded resolver (a slow name server
# holds no other request up), no compression or IDN libraries, no other
# protocols, no tool, no documentation.
(cd "$BUILD" && CC=$HOST-gcc-posix "$TREE/configure" --host=$HOST --prefix="$OUT" \
  --enable-static --disable-shared --with-schannel \
  --enable-threaded-resolver --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps \
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
  --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-libssh2 --without-librtmp \
  --without-winidn >configure.log 2>&1 &&
  make -C lib -j"${VYR_JOBS:-2}" >make.log 2>&1 &&
  make -C lib install >install.log 2>&1 &&
  make -C include install >>install.log 2>&1) || {
  tail -n 30 "$BUILD"/*.log >&2
  echo "error: building libcurl for Windows failed" >&2
  exit 1
}
rm -rf "$BUILD"
echo "libcurl for Windows: $OUT ($(basename "$DSC" .dsc))"
