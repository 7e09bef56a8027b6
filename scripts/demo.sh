#!/usr/bin/env bash
# Builds ravelcam, writes the demo input sample/spectra.spe (a short
# kinetic series of spectra) and converts it into every format.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRAVELCAM_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target ravelcam make-sample >/dev/null
mkdir -p sample
build/make-sample sample/spectra.spe
for format in txt csv asc pgm; do
  build/ravelcam sample/spectra.spe "$format" >/dev/null
done
build/ravelcam sample/spectra.spe csv
echo
echo "Wrote, beside sample/spectra.spe:"
ls -l sample
