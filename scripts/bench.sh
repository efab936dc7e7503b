#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its ratios against a floor
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
