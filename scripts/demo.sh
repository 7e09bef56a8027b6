#!/usr/bin/env bash
# Builds ravelcam, writes the demo input sample/spectra.spe (an SPE 3.0
# file as LightField writes it: two regions of interest, a kinetic series
# of spectra and a small image, with metadata after every frame and a
# wavelength calibration as wide as the sensor) and converts it into every
# format: one output set per region, _roi1 and _roi2 (h5 holds both in one
# file), the text formats with the wavelength of each column first, and the
# metadata sidecar.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRAVELCAM_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target ravelcam make-sample >/dev/null
mkdir -p sample
build/make-sample --two-regions sample/spectra.spe
build/ravelcam --info sample/spectra.spe
for format in txt csv asc; do
  build/ravelcam -q -w -m sample/spectra.spe "$format"
done
for format in pgm tif ome fits h5; do
  build/ravelcam -q -m sample/spectra.spe "$format"
done
echo
echo "The first lines of sample/spectra_roi1.csv (index; wavelength in nm, then one column per frame):"
head -3 sample/spectra_roi1.csv | cut -c1-100
echo
echo "Wrote, beside sample/spectra.spe, one set for each region:"
ls -l sample
