#!/usr/bin/env bash
# Builds everything from this checkout and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2 --timeout 300
# The soak (one minute, 50 players behind a lossy proxy) ran with ctest above.
# Then every parser under the fuzzer for 15 s each, and the suites under the
# address/undefined-behaviour and thread sanitizers.
bash scripts/fuzz.sh 15
bash scripts/test-sanitizers.sh
