#!/usr/bin/env bash
# Builds everything from this checkout and runs every test. The Linux suite
# runs last so that its ctest summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "== $1 ($((SECONDS / 60)) min $((SECONDS % 60)) s so far)"; }
stage "dependencies"
bash scripts/deps.sh
stage "Linux build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON
cmake --build build
# Every parser under the fuzzer for 15 s each.
stage "fuzz smoke"
bash scripts/fuzz.sh 15
# The suites under the address/undefined-behaviour and thread sanitizers.
stage "sanitizers"
bash scripts/test-sanitizers.sh
# The Windows build: its unit tests under Wine, and the end-to-end suite built
# above driving vyr-server.exe under Wine.
stage "Windows build and tests under Wine"
VYR_LINUX_BUILD=build bash scripts/test-windows.sh --e2e
# Unit, end-to-end, soak (one minute, 50 players behind a lossy proxy) and the
# benchmark smoke test.
stage "Linux tests"
ctest --test-dir build --output-on-failure -j2 --timeout 300
