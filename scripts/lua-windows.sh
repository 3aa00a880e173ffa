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

# apt-get source needs deb-src entries. When the system has none, add our own
# file that mirrors the binary entries (deb822 or one-line form), and nothing
# else: the system's own source lists are never edited.
have_deb_src() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -rqsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}
SRC_LIST=/etc/apt/sources.list.d/vyr-deb-src.list
SRC_SOURCES=/etc/apt/sources.list.d/vyr-deb-src.sources
fetch_source() {
  (cd "$1" && apt-get source -qq --download-only lua5.4)
}
mkdir -p "$OUT/src"
if ! ls "$OUT/src"/lua5.4_*.dsc >/dev/null 2>&1; then
  if ! have_deb_src; then
    echo "Adding deb-src entries for the Debian archive"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      # Only stanzas of the Debian archive; every stanza keeps its suites,
      # components and key, with Types switched to deb-src.
      awk 'BEGIN { RS=""; ORS="\n\n" }
           /URIs:[^\n]*debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' \
        /etc/apt/sources.list.d/debian.sources | as_root tee "$SRC_SOURCES" >/dev/null
    fi
    if [ -f /etc/apt/sources.list ]; then
      sed -nE 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+(.*debian.*)$/deb-src\1 \2/p' \
        /etc/apt/sources.list | as_root tee "$SRC_LIST" >/dev/null
    fi
    as_root apt-get update -qq
  fi
  fetch_source "$OUT/src"
fi

# dpkg-source applies Debian's patches (security fixes included) on top of
# the upstream tarball.
DSC=$(ls "$OUT/src"/lua5.4_*.dsc | sort -V | tail -n 1)
TREE="$OUT/src/tree"
if [ ! -f "$TREE/src/lua.h" ]; then
  rm -rf "$TREE"
  dpkg-source --no-check -x "$DSC" "$TREE" >/dev/null
fi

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
