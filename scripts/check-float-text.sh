#!/usr/bin/env bash
# Compares the shortest text of singles and doubles with std::to_chars,
# byte for byte: every one of the 2^32 singles, and a hundred million
# doubles of three kinds with the edges where the text changes shape; and
# their six-digit text, and that of 32-bit integers, with std::to_chars
# at a precision of 6.
#   scripts/check-float-text.sh             all singles
#   scripts/check-float-text.sh STRIDE      every STRIDE-th single, for a
#                                           short run
# Uses the optimised build in build/, which scripts/test.sh makes.
set -euo pipefail
cd "$(dirname "$0")/.."

stride=${1:-1}
case "$stride" in
  '' | *[!0-9]* | 0)
    echo "usage: scripts/check-float-text.sh [STRIDE]" >&2
    exit 2
    ;;
esac

scripts/setup.sh
cmake -S . -B build -DRAVELCAM_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target float_text_check >/dev/null
doubles=100000000
[ "$stride" -eq 1 ] || doubles=$((doubles / stride + 1000000))
build/float_text_check --stride "$stride" --doubles "$doubles"
