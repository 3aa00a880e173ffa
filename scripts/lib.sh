# shellcheck shell=bash
# Helpers shared by the scripts in this folder; source it, do not run it:
#   . "$(dirname "$0")/lib.sh"

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the Debian packages among the arguments that are not installed yet;
# does nothing (and needs no root) when all of them are.
#   ensure_packages cmake ninja-build ...
ensure_packages() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "Installing: ${need[*]}"
  # Several checkouts may install at the same time: wait for the other's
  # dpkg lock instead of failing at once.
  as_root apt-get -o DPkg::Lock::Timeout=300 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${need[@]}"
}

# Downloads the source package PACKAGE into DIR (once) and unpacks it, with
# Debian's patches (security fixes included) applied, into DIR/tree; prints
# the path of the tree. For the libraries the Windows build cross-compiles.
#   tree=$(debian_source sqlite3 "$OUT/src")
# apt-get source needs deb-src entries. When the system has none, a file of
# our own mirrors the binary entries of the Debian archive (deb822 or
# one-line form); the system's own source lists are never edited.
_deb_src_present() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -rqsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}

_deb_src_add() {
  echo "Adding deb-src entries for the Debian archive" >&2
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /URIs:[^\n]*debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | as_root tee /etc/apt/sources.list.d/vyr-deb-src.sources >/dev/null
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+(.*debian.*)$/deb-src\1 \2/p' \
      /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/vyr-deb-src.list >/dev/null
  fi
  as_root apt-get -o DPkg::Lock::Timeout=300 update -qq
}

debian_source() {
  local package=$1 dir=$2 dsc
  mkdir -p "$dir"
  if ! ls "$dir/${package}"_*.dsc >/dev/null 2>&1; then
    _deb_src_present || _deb_src_add
    (cd "$dir" && apt-get source -qq --download-only "$package") >&2
  fi
  dsc=$(ls "$dir/${package}"_*.dsc | sort -V | tail -n 1)
  # dpkg-source applies Debian's patches (security fixes included) on top of
  # the upstream tarball.
  if [ ! -f "$dir/tree/.unpacked-$(basename "$dsc")" ]; then
    rm -rf "$dir/tree"
    dpkg-source --no-check -x "$dsc" "$dir/tree" >/dev/null
    touch "$dir/tree/.unpacked-$(basename "$dsc")"
  fi
  echo "$dir/tree"
}
