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
