#!/usr/bin/env bash
# Sets up everything, builds, and runs the main program. Until the game
# program's shell exists this runs the test title through the runtime and
# prints what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec build/tests/title/vxm-title "$@"
