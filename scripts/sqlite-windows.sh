#!/usr/bin/env bash
# Builds a static SQLite for Windows (x86_64, MinGW-w64) from Debian's sqlite3
# source package, so the Windows server runs the same SQLite, with the same
# patches, as the Linux one.
#
#   bash scripts/sqlite-windows.sh [OUT]      (OUT defaults to build-win/sqlite)
#
# Result: OUT/include/sqlite3.h and OUT/lib/libsqlite3.a. The package's tree
# holds the individual sources; its own build generates the one-file form
# (sqlite3.c) on this machine (a C compiler and tclsh), which is then
# compiled with the cross compiler. The source is cached in OUT/src; nothing
# of SQLite is ever committed. A second run with an existing library does
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
OUT=${1:-$ROOT/build-win/sqlite}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CC=x86_64-w64-mingw32-gcc-posix
AR=x86_64-w64-mingw32-ar

if [ -f "$OUT/lib/libsqlite3.a" ] && [ -f "$OUT/include/sqlite3.h" ]; then
  echo "SQLite for Windows: $OUT (cached)"
  exit 0
fi

ensure_packages g++-mingw-w64-x86-64 dpkg-dev gcc make tcl
TREE=$(debian_source sqlite3 "$OUT/src")

GEN="$OUT/src/gen"
if [ ! -f "$GEN/sqlite3.c" ]; then
  rm -rf "$GEN"
  mkdir -p "$GEN"
  (cd "$GEN" && "$TREE/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) || {
    tail -n 30 "$GEN"/*.log >&2
    echo "error: generating sqlite3.c failed" >&2
    exit 1
  }
fi

mkdir -p "$OUT/lib" "$OUT/include"
# Serialized threading (the default): the server's one worker thread owns the
# connection, and a spare lock costs nothing next to a disk write.
"$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$GEN/sqlite3.c" -o "$GEN/sqlite3.o"
rm -f "$OUT/lib/libsqlite3.a"
"$AR" rcs "$OUT/lib/libsqlite3.a" "$GEN/sqlite3.o"
cp "$GEN/sqlite3.h" "$OUT/include/sqlite3.h"
echo "SQLite for Windows: $OUT ($(cat "$TREE/VERSION"))"
