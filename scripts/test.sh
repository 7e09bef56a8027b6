#!/usr/bin/env bash
# Builds ravelcam and runs the whole test suite.
#   scripts/test.sh             optimised build in build/
#   scripts/test.sh --sanitize  AddressSanitizer and UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--sanitize" ]; then
  scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVELCAM_SANITIZE=address,undefined -DRAVELCAM_TESTS=ON >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan
else
  scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DRAVELCAM_TESTS=ON >/dev/null
  cd build
fi
ctest --output-on-failure -j "$(nproc)"
