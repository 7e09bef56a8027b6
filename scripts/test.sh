#!/usr/bin/env bash
# Builds ravelcam and runs the whole test suite.
#   scripts/test.sh             optimised build in build/
#   scripts/test.sh --sanitize  AddressSanitizer and UBSan build in build-asan/
#   scripts/test.sh --threads   ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

# netpbm: the pgm tests read --scale's graymaps back with pamfile and pgmtopgm.
scripts/setup.sh netpbm
case "${1:-}" in
  --sanitize)
    dir=build-asan
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELCAM_SANITIZE=address,undefined)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --threads)
    dir=build-tsan
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELCAM_SANITIZE=thread)
    export TSAN_OPTIONS=halt_on_error=1
    ;;
  *)
    dir=build
    options=(-DCMAKE_BUILD_TYPE=Release)
    ;;
esac
cmake -S . -B "$dir" -DRAVELCAM_TESTS=ON "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
