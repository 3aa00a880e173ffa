#!/usr/bin/env bash
# Builds the server and runs it on the ready folder examples/ (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vyr-server
cp build/vyr-server examples/vyr-server
exec examples/vyr-server "$@"
