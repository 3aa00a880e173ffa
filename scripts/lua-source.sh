#!/usr/bin/env bash
# Prints the folder of the Lua 5.4 source the server is built with: Debian's
# lua5.4 source package (its own patches, security fixes included, applied)
# with ours from scripts/lua-patches/ on top. CMake runs this when it
# configures a build (Linux, the sanitizer and fuzz builds, the Windows cross
# build) and compiles the C files itself; nothing of Lua is ever committed.
#
#   bash scripts/lua-source.sh          -> e.g. ~/.cache/vyr/lua5.4-<hash>
#
# Everything is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/vyr, so all build
# folders share one download; a patched tree is named after a hash of the
# source package and of our patches, so changing a patch makes a new one.
# Several builds may configure at once: one of them prepares, the others
# wait for it. Messages go to stderr; stdout carries only the path.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ROOT=$(pwd)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vyr
mkdir -p "$CACHE"

exec 9>"$CACHE/lua5.4.lock"
flock -w 600 9 || {
  echo "error: another build has held $CACHE/lua5.4.lock for 10 minutes" >&2
  exit 1
}

# dpkg-source (and the patch it uses) come with dpkg-dev.
command -v dpkg-source >/dev/null 2>&1 && command -v patch >/dev/null 2>&1 ||
  ensure_packages dpkg-dev >&2
TREE=$(debian_source lua5.4 "$CACHE/lua5.4-debian")
DSC=$(ls "$CACHE/lua5.4-debian"/lua5.4_*.dsc | sort -V | tail -n 1)

patches=("$ROOT"/scripts/lua-patches/*.patch)
hash=$( (basename "$DSC"; cat "${patches[@]}") | sha256sum | cut -c1-16)
OUT="$CACHE/lua5.4-$hash"
if [ ! -f "$OUT/.ready" ]; then
  work="$OUT.tmp"
  rm -rf "$work" "$OUT"
  mkdir -p "$work"
  cp -a "$TREE/src" "$work/src"
  for p in "${patches[@]}"; do
    patch -s -p1 -d "$work" --no-backup-if-mismatch <"$p" >&2 || {
      echo "error: $p does not apply to $(basename "$DSC" .dsc)" >&2
      rm -rf "$work"
      exit 1
    }
  done
  touch "$work/.ready"
  mv "$work" "$OUT"
  echo "Lua source: $(basename "$DSC" .dsc) with ${#patches[@]} patch(es) of ours in $OUT" >&2
fi
echo "$OUT"
