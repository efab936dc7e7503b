#!/usr/bin/env bash
# Runs one fuzz target for SECONDS (default 60) in its own sanitizer build,
# build-fuzz/, building what it needs:
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flags...]
# The work corpus grows in build-fuzz/fuzz/TARGET/corpus and a failing input is
# written beside it; run the target on that file to see the failure again.
# Without a target, lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=${VXM_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVXM_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
target=${1:-}
if [ -z "$target" ] || [ ! -f "$dir/fuzz/$target.sh" ]; then
  [ -n "$target" ] && echo "fuzz: no target $target" >&2
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flags...]; targets:" >&2
  for f in "$dir"/fuzz/*.sh; do basename "$f" .sh; done >&2
  exit 2
fi
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
cmake --build "$dir" --target "$target"
exec sh "$dir/fuzz/$target.sh" -max_total_time="$seconds" "$@"
