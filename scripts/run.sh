#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. In browser mode it prints the launch link
# and opens it in the default browser.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=OFF -DKAVREL_BENCH=OFF >/dev/null
cmake --build build-release --target kavrel-studio
exec build-release/src/kavrel-studio
