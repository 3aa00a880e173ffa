#!/usr/bin/env bash
# Installs whatever the build and the tests need on Debian 12 and is missing.
# A new dependency is one more name in the list below.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages \
  g++ clang cmake ninja-build pkg-config dpkg-dev \
  libmicrohttpd-dev \
  libgtest-dev googletest \
  libsqlite3-dev sqlite3 \
  libpq-dev postgresql \
  libgcc-12-dev libiberty-dev \
  libcurl4-openssl-dev openssl

# Third-party clients of the protocols the server speaks, for the tests
# labelled "clients": Debian's python3-rcon, prometheus (for promtool), qstat,
# systemd (systemd-analyze), lintian (the .deb) and the npm package rcon-srcds. A machine that
# cannot fetch them (offline, no npm registry) still builds and tests the
# rest: each clients test then reports itself skipped, naming what is
# missing, and the test command lists it.
clients_missing=()
ensure_packages python3-rcon prometheus qstat systemd lintian ||
  clients_missing+=("Debian packages python3-rcon prometheus qstat systemd lintian")
# Node may come from elsewhere than Debian, with its own npm: only a missing
# command is installed.
command -v node >/dev/null 2>&1 || ensure_packages nodejs || clients_missing+=("nodejs")
command -v npm >/dev/null 2>&1 || ensure_packages npm || clients_missing+=("npm")
# The npm test clients, exactly as locked, into the project's own folder.
npm_dir="$(cd "$(dirname "$0")/../tests/clients-npm" && pwd)"
if ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vyr-installed-lock"; then
  echo "Installing the npm test clients"
  if command -v npm >/dev/null 2>&1 &&
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.vyr-installed-lock"
  else
    clients_missing+=("npm package rcon-srcds (tests/clients-npm)")
  fi
fi
if [ ${#clients_missing[@]} -gt 0 ]; then
  echo "warning: could not install these test clients; their tests will be skipped:" >&2
  printf '  %s\n' "${clients_missing[@]}" >&2
fi
