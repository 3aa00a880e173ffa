#!/usr/bin/env bash
# Builds a static Lua 5.4 for Windows (x86_64, MinGW-w64) from Debian's lua5.4
# source package, so the Windows server runs the same Lua as the Linux one.
#
#   bash scripts/lua-windows.sh [OUT]      (OUT defaults to build-win/lua)
#
# Result: OUT/include/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} and
# OUT/lib/liblua.a. The source is cached in OUT/src; nothing of Lua is ever
# committed (build folders are ignored by git). A second run with an existing
# library does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
OUT=${1:-$ROOT/build-win/lua}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CC=x86_64-w64-mingw32-gcc-posix
AR=x86_64-w64-mingw32-ar

if [ -f "$OUT/lib/liblua.a" ] && [ -f "$OUT/include/lua.hpp" ]; then
  echo "Lua for Windows: $OUT (cached)"
  exit 0
fi

ensure_packages g++-mingw-w64-x86-64 dpkg-dev
TREE=$(debian_source lua5.4 "$OUT/src")
DSC=$(ls "$OUT/src"/lua5.4_*.dsc | sort -V | tail -n 1)

# Every core and library file; lua.c and luac.c hold the stand-alone
# interpreter and compiler, which the server does not embed.
OBJ="$OUT/obj"
rm -rf "$OBJ"
mkdir -p "$OBJ" "$OUT/lib" "$OUT/include"
# The same options as the upstream makefile (LUA_COMPAT_5_3 included), minus
# LUA_BUILD_AS_DLL: the library is linked into the executable.
CFLAGS=(-O2 -Wall -Wextra -std=gnu99 -DLUA_COMPAT_5_3)
count=0
for c in "$TREE"/src/*.c; do
  case "$(basename "$c")" in
    lua.c | luac.c | onelua.c | ltests.c) continue ;;
  esac
  "$CC" "${CFLAGS[@]}" -c "$c" -o "$OBJ/$(basename "${c%.c}").o"
  count=$((count + 1))
done
rm -f "$OUT/lib/liblua.a"
"$AR" rcs "$OUT/lib/liblua.a" "$OBJ"/*.o
for h in lua.h luaconf.h lualib.h lauxlib.h lua.hpp; do
  cp "$TREE/src/$h" "$OUT/include/$h"
done
rm -rf "$OBJ"
echo "Lua for Windows: $OUT ($count files, $(basename "$DSC" .dsc))"
