#!/usr/bin/env bash
# Installs whatever the build and the tests need on Debian 12 and is missing.
# A new dependency is one more name in the list below.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages \
  g++ clang cmake ninja-build pkg-config \
  liblua5.4-dev \
  libgtest-dev googletest \
  libsqlite3-dev sqlite3 \
  libpq-dev postgresql
