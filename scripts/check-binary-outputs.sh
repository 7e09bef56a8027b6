#!/usr/bin/env bash
# Converts SPE files of every data type into TIFF, FITS and HDF5 with the
# built ravelcam and reads the outputs back with readers that share nothing
# with it: Python's tifffile, astropy's FITS reader and h5py, and h5dump,
# which must read every h5 without a word on stderr; and the csv of
# --header with pandas' read_csv and its defaults. Every sample must come
# back bit for bit, in a stack of the right shape, with its metadata; the
# h5 files, of one region and several, plain and compressed, with their
# axes and time stamps, also as xarray (through h5netcdf) and silx open
# them: named dimensions with their coordinates, and valid NXdata; the
# FITS files' spectral WCS as astropy.wcs reads it (with the HDU list, for
# a lookup table), their FRAMES tables, and fitsverify, which must find no
# error and no warning in any of them.
# Exit status 0 when everything matches, 1 otherwise.
#   scripts/check-binary-outputs.sh                the build in build/
#   scripts/check-binary-outputs.sh --shared-libs  a build in build-shared/
#                                                  linked to Debian's shared
#                                                  CFITSIO and libhdf5
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
options=()
if [ "${1:-}" = --shared-libs ]; then
  dir=build-shared
  options=(-DRAVELCAM_SHARED_LIBS=ON -DRAVELCAM_TESTS=OFF)
fi

scripts/setup.sh python3-numpy python3-tifffile python3-astropy python3-h5py python3-pandas hdf5-tools \
  python3-xarray python3-h5netcdf python3-silx fitsverify
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target ravelcam >/dev/null
if [ "$dir" = build-shared ] && ! ldd "$dir/ravelcam" | grep -q 'libhdf5.*\.so'; then
  echo "$dir/ravelcam is not linked to the shared libhdf5" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$PWD/$dir/ravelcam" "$work" <<'PYTHON'
import struct, subprocess, sys, os
import numpy as np
import shutil
import tifffile
import h5py
import pandas as pd
import xarray
from silx.io.nxdata import NXdata, get_default
from astropy.io import fits
from xml.etree import ElementTree
from astropy.wcs import WCS
import astropy.units as u
import warnings

binary, work = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(15)
# SPE data type code, numpy type of the samples
TYPES = ((0, "<f4"), (1, "<i4"), (2, "<i2"), (3, "<u2"), (5, "<f8"), (6, "<u1"), (8, "<u4"))
failures = 0
OME = {"o": "http://www.openmicroscopy.org/Schemas/OME/2016-06"}
OME_TYPES = {0: "float", 1: "int32", 2: "int16", 3: "uint16", 5: "double", 6: "uint8", 8: "uint32"}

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

def write_spe(path, frames, xdim, ydim, code, data, polynomial=None):
    header = bytearray(4100)
    if polynomial:                                   # the x calibration, in nm
        header[3098] = 1
        header[3100] = 3
        header[3101] = len(polynomial) - 1
        for k, c in enumerate(polynomial):
            struct.pack_into("<d", header, 3263 + 8 * k, c)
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

def fitsverify_clean(path):
    r = subprocess.run(["fitsverify", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return "Verification found 0 warning(s) and 0 error(s)." in r.stdout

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
                  and (frames == 1 or (meta.get("images") == frames and meta.get("frames") == frames
                                       and "slices" not in meta))
                  and tif.series[0].axes == ("TYX" if frames > 1 else "YX"))

        # Deflated, with the horizontal predictor for integers: the same values.
        zipped = stem + "_z.spe"
        shutil.copyfile(stem + ".spe", zipped)
        subprocess.run([binary, "--compress", zipped, "tif"], check=True, stdout=subprocess.DEVNULL)
        with tifffile.TiffFile(zipped[:-4] + ".tif") as tif:
            stack = np.stack([page.asarray() for page in tif.pages]).reshape(frames, ydim, xdim)
            check("tifffile, %s, compressed: values" % name,
                  all(page.compression == 8 for page in tif.pages)
                  and np.array_equal(bits(stack), bits(expected)))
            meta = tif.imagej_metadata or {}
            check("tifffile, %s, compressed: ImageJ frames" % name,
                  tif.is_imagej and (frames == 1 or (meta.get("images") == frames and meta.get("frames") == frames)))

        # OME-TIFF, plain and deflated: an OME series of frames in time.
        for compress in ((), ("--compress",)):
            subprocess.run([binary, *compress, stem + ".spe", "ome"], check=True, stdout=subprocess.DEVNULL)
            what = "%s%s" % (name, ", compressed" if compress else "")
            with tifffile.TiffFile(stem + ".ome.tif") as tif:
                series = tif.series[0]
                stack = series.asarray()
                shape = (frames, ydim, xdim) if frames > 1 else (ydim, xdim)
                check("tifffile, %s: OME series %s" % (what, "TYX" if frames > 1 else "YX"),
                      tif.is_ome and not tif.is_imagej and series.shape == shape
                      and series.axes == ("TYX" if frames > 1 else "YX"))
                check("tifffile, %s: OME values" % what,
                      stack.dtype == np.dtype(dtype).newbyteorder("=")
                      and np.array_equal(bits(stack.reshape(frames, ydim, xdim)), bits(expected)))
                ome = ElementTree.fromstring(tif.ome_metadata)
                pixels = ome.find("o:Image/o:Pixels", OME)
                planes = pixels.findall("o:Plane", OME)
                check("tifffile, %s: OME-XML" % what,
                      pixels.get("Type") == OME_TYPES[code] and pixels.get("DimensionOrder") == "XYZCT"
                      and pixels.get("SizeT") == str(frames) and len(planes) == frames
                      and all(p.get("TheT") == str(t) and p.get("ExposureTime") == "0.5"
                              and p.get("ExposureTimeUnit") == "s" for t, p in enumerate(planes))
                      and ome.find("o:Image", OME).get("Name") == os.path.basename(stem) + ".spe")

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
            check("astropy, %s: no WCS, no table" % name, "CTYPE1" not in h and len(hdus) == 1)
        check("fitsverify, %s" % name, fitsverify_clean(stem + ".fits"))

# Rows wider than a compressed strip's 256 KiB: still a strip a row, each
# row's stream deflated in pieces. 3.0 files for the types of LightField's
# footers, and doubles as wide as a 2.x header can make them.
def write_spe3(path, frames, width, height, code, data):
    pixel = {0: "MonochromeFloating32", 3: "MonochromeUnsigned16", 8: "MonochromeUnsigned32"}[code]
    size = width * height * data.dtype.itemsize
    footer = ('<?xml version="1.0" encoding="utf-8"?>'
              '<SpeFormat version="3.0" xmlns="http://www.princetoninstruments.com/spe/2009"><DataFormat>'
              '<DataBlock type="Frame" count="%d" pixelFormat="%s" size="%d" stride="%d">'
              '<DataBlock type="Region" width="%d" height="%d" size="%d" stride="%d"/>'
              '</DataBlock></DataFormat></SpeFormat>') % (frames, pixel, size, size, width, height, size, size)
    header = bytearray(4100)
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 108, code)
    struct.pack_into("<f", header, 1992, 3.0)
    struct.pack_into("<Q", header, 678, 4100 + len(data.tobytes()))
    with open(path, "wb") as f:
        f.write(header + data.tobytes() + footer.encode())

for code, dtype, width, version in ((3, "<u2", (1 << 20) + 3, 3), (8, "<u4", 65537, 3), (0, "<f4", 200000, 3),
                                     (5, "<f8", 65535, 2)):
    frames, height = 2, 3
    data = samples(dtype, frames * height * width)
    path = os.path.join(work, "wide%d.spe" % code)
    (write_spe3 if version == 3 else write_spe)(path, frames, width, height, code, data)
    subprocess.run([binary, "--compress", path, "tif"], check=True, stdout=subprocess.DEVNULL)
    with tifffile.TiffFile(path[:-4] + ".tif") as tif:
        stack = np.stack([page.asarray() for page in tif.pages])
        check("tifffile, type %d, rows of %d, compressed: values" % (code, width),
              tif.is_imagej and all(page.compression == 8 and page.rowsperstrip == 1 for page in tif.pages)
              and stack.shape == (frames, height, width)
              and np.array_equal(bits(stack), bits(data.reshape(frames, height, width))))

# The csv of --header as pandas reads it with no argument: a column a
# frame, named, and every value exact in its type, NaN, infinities and -0
# among them. Its default parser is not correctly rounded, and misses the
# last bit of many doubles' shortest text; those take round_trip, which is.
for frames in (1, 3):
    for code, dtype in TYPES:
        stem = os.path.join(work, "t%d_%d" % (code, frames))
        expected = np.fromfile(stem + ".spe", dtype=dtype, offset=4100).reshape(frames, -1).T
        subprocess.run([binary, "--header", stem + ".spe", "csv"], check=True, stdout=subprocess.DEVNULL)
        name = "pandas, type %d, %d frame%s" % (code, frames, "s" if frames > 1 else "")
        options = {"float_precision": "round_trip"} if dtype == "<f8" else {}
        table = pd.read_csv(stem + ".csv", **options)
        names = ["pixel"] + ["frame_%d" % (k + 1) for k in range(frames)]
        check("%s: named columns" % name,
              list(table.columns) == names and list(table["pixel"]) == list(range(1, expected.shape[0] + 1)))
        values = table[names[1:]].to_numpy()
        kind = np.dtype(dtype).kind
        check("%s%s: values" % (name, ", round_trip" if options else ""),
              (kind == "f" or all(t.kind == "i" for t in table.dtypes))
              and np.array_equal(bits(values.astype(dtype)), bits(expected)))

def h5dump_clean(path):
    r = subprocess.run(["h5dump", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return r.returncode == 0 and r.stderr == b""

def h5_check(path, name, frames, regions, axes, stamps, raman=False):
    """regions: (expected values, numpy type) per region; axes: the
    wavelengths per region or None; stamps: exposure_started per frame or
    None; raman: whether the calibrated regions have a Raman shift."""
    several = len(regions) > 1
    groups = ["region_%d" % (k + 1) for k in range(len(regions))] if several else ["data"]
    with h5py.File(path, "r") as f:
        check("h5py, %s: NeXus entry" % name,
              f.attrs["default"] == "entry" and f["entry"].attrs["NX_class"] == "NXentry"
              and f["entry"].attrs["default"] == groups[0]
              and f["entry/title"][()].decode() == os.path.basename(path)[:-3] + ".spe")
        for g, (expected, dtype), axis in zip(groups, regions, axes):
            nxdata = f["entry"][g]
            data = nxdata["data"]
            check("h5py, %s, %s: values" % (name, g),
                  nxdata.attrs["NX_class"] == "NXdata" and nxdata.attrs["signal"] == "data"
                  and data.dtype == np.dtype(dtype).newbyteorder("=") and data.shape == expected.shape
                  and np.array_equal(bits(data[()]), bits(expected)))
            want_axes = ["time" if stamps is not None else ".", ".", "wavelength" if axis is not None else "."]
            check("h5py, %s, %s: axis" % (name, g),
                  list(nxdata.attrs["axes"]) == want_axes
                  and (axis is None or (nxdata["wavelength"].attrs["units"] == "nm"
                                        and np.array_equal(nxdata["wavelength"][()], axis)))
                  and (stamps is None or (nxdata["time"].attrs["units"] == "s"
                                          and nxdata.attrs["time_indices"] == 0
                                          and np.array_equal(nxdata["time"][()], stamps))))
        fr = f["entry/frames"]
        check("h5py, %s: frames" % name,
              np.array_equal(fr["frame_number"][()], np.arange(1, frames + 1))
              and (stamps is None or (fr["exposure_started"].attrs["units"] == "s"
                                      and np.array_equal(fr["exposure_started"][()], stamps))))
        header = open(path[:-3] + ".spe", "rb").read(4100)
        check("h5py, %s: header kept" % name, f["entry/spe/header"][()].tobytes() == header)
    check("h5dump, %s: reads without a word" % name, h5dump_clean(path))

    # xarray, as its users open a group: every dimension named, the axes
    # as the coordinates of theirs, the values exact.
    for g, (expected, dtype), axis in zip(groups, regions, axes):
        with xarray.open_dataset(path, engine="h5netcdf", group="/entry/" + g, phony_dims="access") as ds:
            da = ds["data"]
            dims = ("time" if stamps is not None else "frame", "y", "wavelength" if axis is not None else "x")
            ok = (da.dims == dims and not any(d.startswith("phony_dim") for d in ds.dims)
                  and da.dtype == np.dtype(dtype).newbyteorder("=")
                  and np.array_equal(bits(da.values), bits(expected)))
            if axis is not None:
                wave = ds.indexes.get("wavelength")
                ok = ok and wave is not None and ds["wavelength"].attrs["units"] == "nm" \
                    and np.array_equal(np.asarray(wave), axis)
                ok = ok and (not raman or (ds["raman_shift"].dims == ("wavelength",)
                                           and "raman_shift" in ds.coords
                                           and ds["raman_shift"].attrs["units"] == "1/cm"))
            if stamps is not None:
                time = ds.indexes.get("time")
                ok = ok and time is not None and ds["time"].attrs["units"] == "s" \
                    and np.array_equal(np.asarray(time), stamps)
            ok = ok and sorted(ds.data_vars) == ["data"]
            check("xarray, %s, %s: dims %s" % (name, g, ",".join(dims)), ok)

    # silx: every region valid NXdata, with the axes @axes names.
    with h5py.File(path, "r") as f:
        default = get_default(f)
        check("silx, %s: default NXdata" % name, default is not None and default.is_valid)
        for g, (expected, dtype), axis in zip(groups, regions, axes):
            nx = NXdata(f["entry"][g])
            names = ["time" if stamps is not None else None, None, "wavelength" if axis is not None else None]
            check("silx, %s, %s: NXdata" % (name, g),
                  nx.is_valid and nx.axes_dataset_names == names
                  and np.array_equal(bits(nx.signal[()]), bits(expected))
                  and all(a is None or len(a) == n for a, n in zip(nx.axes, expected.shape)))

# Every type, plain and compressed, from the 2.x files above.
for frames in (1, 3):
    for code, dtype in TYPES:
        stem = os.path.join(work, "t%d_%d" % (code, frames))
        data = np.fromfile(stem + ".spe", dtype=dtype, offset=4100).reshape(frames, 5, 7)
        for flags in ([], ["--compress"]):
            subprocess.run([binary] + flags + [stem + ".spe", "h5"], check=True, stdout=subprocess.DEVNULL)
            h5_check(stem + ".h5", "type %d, %d frames%s" % (code, frames, " compressed" if flags else ""),
                     frames, [(data, dtype)], [None], None)

# LightField files, calibrated, with time stamps: of two regions, or of
# one with a laser line.
def lightfield(path, frames, widths=((6, 4), (5, 2)), laser=None):
    meta = 16
    regions = [rng.integers(0, 65535, size=(frames, h, w), endpoint=True, dtype="<u2") for w, h in widths]
    stamps = np.arange(1, frames + 1) * 125000
    body = b""
    for k in range(frames):
        for r in regions:
            body += r[k].tobytes()
        body += struct.pack("<qq", int(stamps[k]), k + 1)
    size = sum(w * h * 2 for w, h in widths)
    blocks = "".join('<DataBlock type="Region" width="%d" height="%d" size="%d" stride="%d" calibrations="%s"/>'
                     % (w, h, w * h * 2, w * h * 2, c) for (w, h), c in zip(widths, ("s1", "s2")))
    waves = [np.round(500 + 0.25 * np.arange(w), 4) for w, _ in widths]
    footer = ('<?xml version="1.0" encoding="utf-8"?>'
              '<SpeFormat version="3.0" xmlns="http://www.princetoninstruments.com/spe/2009"><DataFormat>'
              '<DataBlock type="Frame" count="%d" pixelFormat="MonochromeUnsigned16" size="%d" stride="%d"'
              ' metaFormat="m">%s</DataBlock></DataFormat><MetaFormat><MetaBlock id="m">'
              '<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"'
              ' absoluteTime="2024-05-02T10:15:00+02:00"/><FrameTrackingNumber type="Int64" bitDepth="64"/>'
              '</MetaBlock></MetaFormat><Calibrations>'
              '%s</Calibrations></SpeFormat>') % (frames, size, size + meta, blocks, "".join(
                  '<WavelengthMapping id="w%d"%s><Wavelength>%s</Wavelength></WavelengthMapping>'
                  % (k + 1, ' laserLine="%s"' % laser if laser else "", ",".join(map(str, w)))
                  for k, w in enumerate(waves)))
    footer = footer.replace('calibrations="s1"', 'calibrations="w1"').replace('calibrations="s2"', 'calibrations="w2"')
    header = bytearray(4100)
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 108, 3)
    struct.pack_into("<f", header, 1992, 3.0)
    struct.pack_into("<Q", header, 678, 4100 + len(body))
    with open(path, "wb") as f:
        f.write(header + body + footer.encode())
    return regions, waves, stamps / 1e6

spe = os.path.join(work, "lf.spe")
regions, waves, stamps = lightfield(spe, 4)
for flags in ([], ["--compress"]):
    subprocess.run([binary] + flags + [spe, "h5"], check=True, stdout=subprocess.DEVNULL)
    h5_check(spe[:-4] + ".h5", "LightField, two regions%s" % (" compressed" if flags else ""), 4,
             [(r, "<u2") for r in regions], waves, stamps)
spe = os.path.join(work, "lf1.spe")
regions, waves, stamps = lightfield(spe, 3, widths=((7, 1),), laser=785)
for flags in ([], ["--compress"]):
    subprocess.run([binary] + flags + [spe, "h5"], check=True, stdout=subprocess.DEVNULL)
    h5_check(spe[:-4] + ".h5", "LightField, one region%s" % (" compressed" if flags else ""), 3,
             [(r, "<u2") for r in regions], waves, stamps, raman=True)

# The two regions as OME-TIFF: a file a region, each frame's exposure
# start its DeltaT.
spe = os.path.join(work, "lf.spe")
regions, waves, stamps = lightfield(spe, 4)
for flags in ([], ["--compress"]):
    subprocess.run([binary] + flags + [spe, "ome"], check=True, stdout=subprocess.DEVNULL)
    for k, r in enumerate(regions):
        what = "LightField, region %d%s" % (k + 1, " compressed" if flags else "")
        with tifffile.TiffFile(spe[:-4] + "_roi%d.ome.tif" % (k + 1)) as tif:
            pixels = ElementTree.fromstring(tif.ome_metadata).find("o:Image/o:Pixels", OME)
            check("tifffile, %s: OME values" % what,
                  tif.is_ome and tif.series[0].shape == r.shape and np.array_equal(tif.series[0].asarray(), r))
            check("tifffile, %s: OME DeltaT" % what,
                  [float(p.get("DeltaT")) for p in pixels.findall("o:Plane", OME)] == list(stamps)
                  and all(p.get("DeltaTUnit") == "s" for p in pixels.findall("o:Plane", OME)))

# FITS: the wavelength of each column as astropy.wcs gives it, in nm, to
# 1e-6 nm, linear or from the WCS-TAB table; the FRAMES table where the
# frames carry metadata; and nothing of either where the file has none.
def fits_check(path, name, axis, frames=None, cards=None):
    """axis: the wavelengths per column, or None; frames: the FRAMES
    table's columns, name -> (unit, values), or None; cards: the primary
    header's cards that must hold these values."""
    with fits.open(path) as hdus:
        h = hdus[0].header
        if axis is None:
            check("astropy, %s: no WCS" % name,
                  "CTYPE1" not in h and "WCS-TAB" not in [x.name for x in hdus])
        else:
            with warnings.catch_warnings():
                # Its own notes on what it derived from DATE-OBS.
                warnings.simplefilter("ignore")
                wcs = WCS(h, hdus)
            n = h["NAXIS1"]
            world = wcs.pixel_to_world_values(np.arange(n), np.zeros(n), np.zeros(n))[0]
            nm = world * u.Unit(wcs.wcs.cunit[0]).to(u.nm)
            linear = h["CTYPE1"] == "WAVE"
            check("astropy.wcs, %s: %s wavelengths" % (name, "linear" if linear else "tabulated"),
                  h["CUNIT1"] == "nm" and h["CTYPE1"] in ("WAVE", "WAVE-TAB")
                  and len(axis) == n and np.max(np.abs(nm - np.asarray(axis))) <= 1e-6
                  and ("WCS-TAB" in [x.name for x in hdus]) != linear)
        if frames is None:
            check("astropy, %s: no FRAMES" % name, "FRAMES" not in [x.name for x in hdus])
        else:
            table = hdus["FRAMES"]
            check("astropy, %s: FRAMES" % name,
                  all(np.array_equal(table.data[c], v) and (table.columns[c].unit or "") == unit
                      for c, (unit, v) in frames.items()))
        if cards:
            check("astropy, %s: header cards" % name, all(h.get(k) == v for k, v in cards.items()))
    check("fitsverify, %s" % name, fitsverify_clean(path))

def horner(polynomial, n):
    x = np.arange(1, n + 1, dtype=np.float64)
    w = np.full(n, polynomial[-1])
    for c in reversed(polynomial[:-1]):
        w = w * x + c
    return w

for name, polynomial in (("a line", [399.75, 0.25]), ("a cubic", [400.0, 0.25, -1e-4, 3e-7])):
    width = 1340
    path = os.path.join(work, "poly%d.spe" % len(polynomial))
    write_spe(path, 2, width, 3, 3, samples("<u2", 2 * 3 * width), polynomial)
    subprocess.run([binary, path, "fits"], check=True, stdout=subprocess.DEVNULL)
    fits_check(path[:-4] + ".fits", "2.x, %s" % name, horner(polynomial, width))

# 3.0 spectra: a list, two spectra glued at their overlap, a region read in
# bins of 2 from a sensor's list, none; with time stamps or without.
def spectrum3(path, frames, width, calibrations, region_calibrations="", stamps=False, acquisition=""):
    data = samples("<u2", frames * width)
    size = 2 * width
    body = b""
    for k in range(frames):
        body += data[k * width:(k + 1) * width].tobytes()
        if stamps:
            body += struct.pack("<qdq", 250000 * (k + 1), 300000.0 * (k + 1), 7 + k)
    meta = ('<MetaFormat><MetaBlock id="m"><TimeStamp event="ExposureStarted" type="Int64" bitDepth="64"'
            ' resolution="1000000"/><TimeStamp event="ExposureEnded" type="Double" bitDepth="64"'
            ' resolution="1000000"/><FrameTrackingNumber type="Int64" bitDepth="64"/></MetaBlock></MetaFormat>')
    footer = ('<?xml version="1.0" encoding="utf-8"?>'
              '<SpeFormat version="3.0" xmlns="http://www.princetoninstruments.com/spe/2009"><DataFormat>'
              '<DataBlock type="Frame" count="%d" pixelFormat="MonochromeUnsigned16" size="%d" stride="%d"%s>'
              '<DataBlock type="Region" width="%d" height="1" size="%d" stride="%d" calibrations="%s"/>'
              '</DataBlock></DataFormat>%s<Calibrations>%s</Calibrations>%s</SpeFormat>') % (
                  frames, size, size + (24 if stamps else 0), ' metaFormat="m"' if stamps else "",
                  width, size, size, region_calibrations, meta if stamps else "", calibrations, acquisition)
    header = bytearray(4100)
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 108, 3)
    struct.pack_into("<f", header, 1992, 3.0)
    struct.pack_into("<Q", header, 678, 4100 + len(body))
    with open(path, "wb") as f:
        f.write(header + body + footer.encode())

def mapping(waves):
    return '<WavelengthMapping id="w"><Wavelength>%s</Wavelength></WavelengthMapping>' % ",".join(map(repr, waves))

listed = [float(w) for w in 500 + 0.1 * np.arange(512) + 1e-5 * np.arange(512) ** 2]
glued = listed[:300] + [w - 5.0 for w in listed[300:]]
sensor = [float(w) for w in 600 + 0.02 * np.arange(64) - 1e-5 * np.arange(64) ** 2]
binned = [(sensor[8 + 2 * k] + sensor[9 + 2 * k]) / 2 for k in range(20)]
acquisition = ('<DataHistories><DataHistory><Origin software="LightField" created="2024-05-02T10:15:00.25+02:00">'
               '<Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>'
               '<Camera model="PIXIS: 100BR"><Sensor><Temperature><SetPoint>-70</SetPoint></Temperature></Sensor>'
               '<ShutterTiming><ExposureTime>250</ExposureTime></ShutterTiming></Camera>'
               '</Cameras></Devices></Experiment></Origin></DataHistory></DataHistories>')
stamped = {"FRAME": ("", np.arange(1, 5)), "EXPSTART": ("s", 250000 * np.arange(1, 5) / 1e6),
           "EXPEND": ("s", 300000.0 * np.arange(1, 5) / 1e6), "TRACKNUM": ("", np.arange(7, 11))}
for name, width, calibrations, region, axis in (
        ("3.0, a list", 512, mapping(listed), "", listed),
        ("3.0, glued", 512, mapping(glued), "", glued),
        ("3.0, binned", 20, mapping(sensor) + '<SensorInformation id="i" width="64" height="1"/>'
         '<SensorMapping id="s" x="8" y="0" width="40" height="1" xBinning="2" yBinning="1"/>', "w,i,s", binned),
        ("3.0, no calibration", 16, "", "", None)):
    for timed in (False, True):
        path = os.path.join(work, "s3_%d_%d.spe" % (len(name), timed))
        spectrum3(path, 4, width, calibrations, region, timed, acquisition)
        subprocess.run([binary, path, "fits"], check=True, stdout=subprocess.DEVNULL)
        fits_check(path[:-4] + ".fits", name + (", time stamps" if timed else ""), axis,
                   stamped if timed else None,
                   {"EXPTIME": 0.25, "CCD-TEMP": -70.0, "DATE-OBS": "2024-05-02T08:15:00.25"})
    if timed:
        # Frames 2 and 4 alone: their rows alone.
        subprocess.run([binary, "--frames=2,4", path, "fits"], check=True, stdout=subprocess.DEVNULL)
        fits_check(path[:-4] + ".fits", name + ", frames 2 and 4", axis,
                   {c: (unit, v[[1, 3]]) for c, (unit, v) in stamped.items()})

# The LightField file of two regions above: a file for each, each with its
# own axis and the frames' table.
subprocess.run([binary, spe, "fits"], check=True, stdout=subprocess.DEVNULL)
for k in range(2):
    fits_check(spe[:-4] + "_roi%d.fits" % (k + 1), "LightField, region %d of 2" % (k + 1), waves[k],
               {"FRAME": ("", np.arange(1, 5)), "EXPSTART": ("s", stamps), "TRACKNUM": ("", np.arange(1, 5))})
with fits.open(spe[:-4] + "_roi1.fits") as hdus:
    check("astropy, LightField: the time stamps' tick 0",
          hdus["FRAMES"].header.get("DATEREF") == "2024-05-02T08:15:00" and hdus["FRAMES"].header.get("TIMESYS") == "UTC")

print("all binary outputs read back: %s" % ("yes" if failures == 0 else "NO"))
sys.exit(1 if failures else 0)
PYTHON
