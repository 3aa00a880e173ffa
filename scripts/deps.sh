#!/usr/bin/env bash
# Installs whatever the build and the tests need on Debian 12 and is missing.
set -euo pipefail
need=()
want=(g++ clang cmake ninja-build pkg-config liblua5.4-dev libgtest-dev googletest)
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
