#!/usr/bin/env bash
# Builds everything from this checkout and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2 --timeout 300
