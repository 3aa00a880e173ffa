#!/usr/bin/env bash
# Builds the Debian package of the server:
#
#   bash scripts/package.sh [BUILD_DIR]    -> BUILD_DIR/vyr-server_<version>_<arch>.deb
#
# BUILD_DIR is build-pkg when not given; an existing build folder is reused
# (the package layout changes only what is installed, nothing is compiled
# again for it). cmake/package_deb.cmake describes what goes where.
# Check the result with: python3 tests/clients/package_check.py BUILD_DIR/vyr-server_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-pkg}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
# Only what the package holds is built, not the tests: cpack's install step
# would otherwise build everything first.
cmake -S . -B "$build" -DVYR_DEB_PACKAGE=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target vyr-server vyr-query
rm -f "$build"/vyr-server_*.deb
(cd "$build" && cpack -G DEB -D CPACK_CMAKE_GENERATOR=Ninja)
ls "$build"/vyr-server_*.deb
