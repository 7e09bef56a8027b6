#!/usr/bin/env bash
# Builds ravelcam, writes the demo input sample/spectra.spe (an SPE 3.0
# file as LightField writes it: two regions of interest, a kinetic series
# of spectra and a small image, with metadata after every frame) and
# converts it into every format: one output set per region, _roi1 and _roi2.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRAVELCAM_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target ravelcam make-sample >/dev/null
mkdir -p sample
build/make-sample --two-regions sample/spectra.spe
for format in txt csv asc pgm; do
  build/ravelcam sample/spectra.spe "$format" >/dev/null
done
build/ravelcam sample/spectra.spe csv
echo
echo "Wrote, beside sample/spectra.spe, one set for each region:"
ls -l sample
