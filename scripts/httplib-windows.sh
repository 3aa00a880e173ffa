#!/usr/bin/env bash
# Puts cpp-httplib's single header for the Windows cross build in place,
# taken from Debian's cpp-httplib source package (Debian's patches applied),
# the way scripts/sqlite-windows.sh gets SQLite. On Windows the library is
# used header-only; on Linux the build links Debian's libcpp-httplib instead.
#
#   bash scripts/httplib-windows.sh [OUT]     (OUT defaults to build-win/httplib)
#
# Result: OUT/include/httplib.h. The source is cached in OUT/src; nothing of
# it is ever committed. A second run with the header in place does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
OUT=${1:-$ROOT/build-win/httplib}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

if [ -f "$OUT/include/httplib.h" ]; then
  echo "cpp-httplib for Windows: $OUT (cached)"
  exit 0
fi

ensure_packages dpkg-dev
TREE=$(debian_source cpp-httplib "$OUT/src")
mkdir -p "$OUT/include"
cp "$TREE/httplib.h" "$OUT/include/httplib.h"
echo "cpp-httplib for Windows: $OUT ($(basename "$(ls "$OUT/src"/cpp-httplib_*.dsc | sort -V | tail -n 1)" .dsc))"
