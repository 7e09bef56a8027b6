#!/usr/bin/env bash
# Converts SPE files of every data type into TIFF and FITS with the built
# ravelcam and reads the outputs back with readers that share nothing with
# it: Python's tifffile and astropy's FITS reader. Every sample must come
# back bit for bit, in a stack of the right shape, with its metadata.
# Exit status 0 when everything matches, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh python3-numpy python3-tifffile python3-astropy
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target ravelcam >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$PWD/build/ravelcam" "$work" <<'PYTHON'
import struct, subprocess, sys, os
import numpy as np
import tifffile
from astropy.io import fits

binary, work = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(15)
# SPE data type code, numpy type of the samples
TYPES = ((0, "<f4"), (1, "<i4"), (2, "<i2"), (3, "<u2"), (5, "<f8"), (6, "<u1"), (8, "<u4"))
failures = 0

def check(what, ok):
    global failures
    print("%-52s %s" % (what, "ok" if ok else "FAILED"))
    failures += not ok

def samples(dtype, n):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        v = (rng.standard_normal(n) * 1e4).astype(dtype)
        v[:4] = [np.nan, -np.inf, -0.0, np.finfo(dtype).max]
        return v
    info = np.iinfo(dtype)
    v = rng.integers(info.min, info.max, size=n, endpoint=True, dtype=dtype)
    v[:2] = [info.min, info.max]
    return v

def write_spe(path, frames, xdim, ydim, code, data):
    header = bytearray(4100)
    struct.pack_into("<f", header, 10, 0.5)        # exposure, s
    header[20:29] = b"07Mar2021"                     # date
    struct.pack_into("<f", header, 36, -65.0)      # detector temperature, C
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 42, xdim)
    struct.pack_into("<H", header, 656, ydim)
    struct.pack_into("<H", header, 108, code)
    with open(path, "wb") as f:
        f.write(header)
        f.write(data.tobytes())

def bits(a):
    a = np.ascontiguousarray(a)
    return a.view("u%d" % a.dtype.itemsize).astype("u8")

for frames in (1, 3):
    for code, dtype in TYPES:
        xdim, ydim = 7, 5
        data = samples(dtype, frames * xdim * ydim)
        stem = os.path.join(work, "t%d_%d" % (code, frames))
        write_spe(stem + ".spe", frames, xdim, ydim, code, data)
        expected = data.reshape(frames, ydim, xdim)
        for fmt in ("tif", "fits"):
            subprocess.run([binary, stem + ".spe", fmt], check=True, stdout=subprocess.DEVNULL)
        name = "type %d, %d frame%s" % (code, frames, "s" if frames > 1 else "")

        with tifffile.TiffFile(stem + ".tif") as tif:
            stack = tif.series[0].asarray().reshape(frames, ydim, xdim)
            meta = tif.imagej_metadata or {}
            check("tifffile, %s: values" % name,
                  stack.dtype == np.dtype(dtype).newbyteorder("=")
                  and np.array_equal(bits(stack), bits(expected)))
            check("tifffile, %s: ImageJ stack of %d" % (name, frames),
                  tif.is_imagej and len(tif.pages) == frames
                  and (frames == 1 or (meta.get("images") == frames and meta.get("slices") == frames)))

        with fits.open(stem + ".fits") as hdus:
            hdu = hdus[0]
            cube = hdu.data
            check("astropy, %s: values" % name,
                  cube.shape == (frames, ydim, xdim)
                  and cube.dtype.kind == np.dtype(dtype).kind
                  and cube.dtype.itemsize == np.dtype(dtype).itemsize
                  and np.array_equal(bits(cube.astype(cube.dtype.newbyteorder("="))), bits(expected)))
            h = hdu.header
            check("astropy, %s: header cards" % name,
                  h["NAXIS"] == 3 and h["DATE-OBS"] == "2021-03-07" and h["EXPTIME"] == 0.5
                  and h["CCD-TEMP"] == -65.0 and h["ORIGIN"] == "ravelcam")

print("all binary outputs read back: %s" % ("yes" if failures == 0 else "NO"))
sys.exit(1 if failures else 0)
PYTHON
