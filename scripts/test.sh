#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: the normal build (GCC), the
# sanitizer build (clang with AddressSanitizer and UndefinedBehaviorSanitizer)
# for the logic tests, and the thread-sanitizer build for the tests labelled tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

# Tests labelled nosan depend on real signals, faults or timing that the
# sanitizers intercept; they run in the normal build only.
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVXM_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-san -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san -j"$jobs" --output-on-failure --timeout 900 -LE nosan

# Tests labelled tsan (the FIFO engine's stream stress) run again, several
# times over, under the thread sanitizer; only their targets are built.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXM_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-tsan -j"$jobs" --target vxm_tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 900 -L tsan --repeat until-fail:10

# Pictures for a person to look at: the review sheets the tests wrote.
if [ -d build/review ]; then
  echo "Review sheets: $(pwd)/build/review/"
fi
