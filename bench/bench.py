#!/usr/bin/python3
"""Speed and memory benchmark for ravelcam.

Run from the repo root, after building:

    bench/bench.py --binary build/ravelcam --runs 9

It makes three SPE inputs of 16.8 MB (32 frames of 512x512 unsigned 16-bit
values, 16 frames of 512x512 signed 32-bit values, both random over the
full range of the type, and 16 frames of 512x512 float32 values, random in
[0, 65536); the float input's shape is --f32-shape), then for every output
format (txt, csv, asc, pgm, tif, ome, fits, h5) and every input it times,
in the same interleaved runs:

  * ravelcam itself (wall clock of the whole process, stdout to /dev/null);
  * the floor: dd copying the output ravelcam just wrote into a file
    (for asc, the concatenation of its frame files);
  * the empty QtCore process (bench/empty_qtcore.cpp, built here with c++
    and pkg-config), the start any QtCore program pays;
  * afterwards, for txt and csv, what a Python user would write:
    numpy.savetxt and pandas.DataFrame.to_csv.

and then tif and h5 against tifffile.imwrite (an ImageJ stack) and h5py's
create_dataset, each net of its start (ravelcam --version; python3
importing the modules).

Then what --compress costs and saves: a camera-like image (32 frames of
1024x1024 u16: a smooth background of a few hundred counts with shot noise
on it, as a cooled CCD sees a dim scene) converted to h5 plain and
compressed, with the times and the sizes of the two.

Then two batches, converted to txt as one directory: 200 files of 10 frames
of 1340x100 u16, and 1000 spectra of 512x1 u16. Each is timed against
`xargs -P N` running one ravelcam process a file (N = the cores it may use)
and against `cp -r` of the outputs it wrote.

Then --frames=1-5 of a large u16 file (--selection-frames, 1 GiB by
default) against a file of those 5 frames alone, which must cost about the
same: a selection reads only what it writes.

Then txt of every input again on two cores (taskset on both sides), unless
--cores is given: the machine this runs on next may have two, and a laptop
has four.

Then the fixed costs of a process: dd of one byte, ravelcam --version, the
empty QtCore process, and a 64x1 input converted to txt, tif, fits and h5,
with the libraries each loads (from the dynamic loader's LD_DEBUG=files).

With --shapes, every format (of --formats) again on inputs of other shapes
(SHAPES: 65,536 frames of 64x1, one frame of 4096x4096, 128 MiB of values
in frames of 512x512, 1024x2048, 4096x4096 and 64x1, and 256 and 4,096
frames of 512x512) against dd, new outputs only; --shapes-most-mb skips the
inputs larger than that (the 2 and 4 GiB ones, say).

The targets, each a ratio of medians of interleaved runs (noisy on a
loaded machine; each is reported as met or not):

  * at 16.8 MB (the default inputs), every format at most 1.15x dd and the
    empty QtCore process together; ravelcam --version at most 0.3 ms over
    that process;
  * on two cores (or --cores 2 or fewer), txt of u16 at most 1.6x dd, of
    f32 at most 2.5x (i32 reported without one);
  * at least 100x faster than numpy.savetxt and pandas.to_csv on every
    input; faster than tifffile and h5py, net of the starts;
  * --shapes: 65,536 frames of 64 values 1.5x in every format (asc against
    cp -r of its frame files); one 4096x4096 frame 1.3x in every format;
    128 MiB of values (u16, i32 and f32, and h5 of every frame size there)
    1.2x in every format; txt and csv of 256 and 4,096 frames 1.2x;
  * batches at most 1.0x xargs and cp -r, new outputs and replacing those
    there (the existing regime: 1000 spectra replaced against cp -r
    writing over its copies);
  * the peak resident set of ravelcam at most 48 MiB in every case, for
    every format, size and shape: taken by GNU time (/usr/bin/time, its
    getrusage of its one child) in an untimed run of each command, since a
    child of this process starts from this process's own peak.

Every case runs in two regimes, reported separately (--shapes, the peers,
the fixed costs and --frames in the new one only):

  * new: every output (ours and the floor's) is deleted before each run, as
    for a first conversion;
  * existing: the outputs of the run before are left in place, so each run
    replaces them (ext4 then flushes the file replaced, for dd too).

Each figure is the median of --runs runs, interleaved with those of its
floors (the order rotates from run to run). --cores N runs every command
under `taskset` on the first N cores this process may use.

It also checks that numpy.savetxt's output is byte-identical to ravelcam's
txt output for the integer inputs.

Exit status: 0 if every command ran and the numpy check passed, whatever
the speed ratios and the memory (the last line says whether every target
was met); 1 if the numpy check failed; 2 if a command failed (the other
cases still run and are reported).

Needs Debian's numpy, pandas, tifffile, h5py and GNU time:
apt-get install -y python3-numpy python3-pandas python3-tifffile python3-h5py time
"""

import argparse
import glob
import os
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BINARY = os.path.join(REPO_ROOT, "build", "ravelcam")
PYTHON = "/usr/bin/python3"  # Debian's python, which has numpy and pandas
FORMATS = ("txt", "csv", "asc", "pgm", "tif", "ome", "fits", "h5")
REGIMES = ("new", "existing")
HEADER_SIZE = 4100
SEED = 20240611
XDIM = YDIM = 512
MIB = 1 << 20

# name, frames, xdim, ydim, dtype, SPE data type code; the f32 shape comes
# from --f32-shape. Each holds 16 MiB of values (16.8 MB).
INPUTS = (
    ("u16", 32, XDIM, YDIM, np.dtype("<u2"), 3),
    ("i32", 16, XDIM, YDIM, np.dtype("<i4"), 1),
    ("f32", 16, XDIM, YDIM, np.dtype("<f4"), 0),
)
# The empty QtCore process (bench/empty_qtcore.cpp): what any QtCore
# program pays to start. At 16.8 MB (16 MiB of values: every input but a
# larger --f32-shape) every format within PROCESS_FLOOR_TARGET of dd and
# that process together, timed in the same interleaved runs; and ravelcam
# --version within VERSION_OVER_EMPTY seconds of it.
EMPTY_QTCORE = os.path.join(REPO_ROOT, "bench", "empty_qtcore.cpp")
PROCESS_FLOOR_VALUES = 16 * MIB
PROCESS_FLOOR_TARGET = 1.15
VERSION_OVER_EMPTY = 0.3e-3
# On two cores (or fewer, with --cores) txt has targets of its own, against
# dd alone: formatting then competes with the write. i32 is reported
# without one.
TWO_CORE_TXT = {"u16": 1.6, "f32": 2.5}
# numpy.savetxt and pandas.to_csv: ours at least this many times faster.
PYTHON_TARGET = 100.0
# Peak resident memory of every ravelcam run at most this, for every
# format, size and shape.
MEMORY_TARGET = 48 * MIB
GNU_TIME = "/usr/bin/time"


def mib(peak):
    return "-" if peak is None else "%.1f" % (peak / MIB)


def max_peak(peaks):
    """The largest of some peaks, None if one was not measured."""
    return None if None in peaks else max(peaks)

# name, files, frames, xdim, ydim; every batch is u16, converted to txt.
BATCHES = (
    ("200 x 10x1340x100", 200, 10, 1340, 100),
    ("1000 x 512x1", 1000, 1, 512, 1),
)
# Ours / floor at most, by batch, regime and floor; None: reported, no
# target. In the existing regime every run replaces the outputs of the one
# before: ravelcam (and xargs' ravelcams) each output by a new file renamed
# over it, cp -r by truncating the copies it made and writing them again.
BATCH_TARGETS = {
    (label, regime, floor): 1.0
    for label in ("200 x 10x1340x100", "1000 x 512x1")
    for regime in REGIMES for floor in ("xargs", "cp -r")
}
# The fixed costs of a process, which no conversion goes below: a tiny input
# to each format, against ravelcam --version (QtCore loaded, nothing read)
# and dd of one byte (a process start without libraries).
STARTUP_FORMATS = ("txt", "tif", "fits", "h5")

# --shapes: every format on inputs of very different shapes (many tiny
# frames, one large frame, many frames of a camera's size), each against dd
# of its output into a new file. name (frames x xdim x ydim and the type),
# frames, xdim, ydim, dtype, SPE data type code, and the formats (of
# --formats) it is timed in, None for all: the 1,048,576 frames of 64x1
# only to h5, since asc would make a file of each.
SHAPES = (
    ("65536x64x1-u16", 65536, 64, 1, np.dtype("<u2"), 3, None),
    ("65536x64x1-f32", 65536, 64, 1, np.dtype("<f4"), 0, None),
    ("1x4096x4096-u16", 1, 4096, 4096, np.dtype("<u2"), 3, None),
    ("1x4096x4096-f32", 1, 4096, 4096, np.dtype("<f4"), 0, None),
    ("32x1024x2048-u16", 32, 1024, 2048, np.dtype("<u2"), 3, None),
    ("256x512x512-u16", 256, 512, 512, np.dtype("<u2"), 3, None),
    ("128x512x512-i32", 128, 512, 512, np.dtype("<i4"), 1, None),
    ("128x512x512-f32", 128, 512, 512, np.dtype("<f4"), 0, None),
    ("4x4096x4096-u16", 4, 4096, 4096, np.dtype("<u2"), 3, ("h5",)),
    ("1048576x64x1-u16", 1048576, 64, 1, np.dtype("<u2"), 3, ("h5",)),
    ("256x512x512-f32", 256, 512, 512, np.dtype("<f4"), 0, None),
    ("4096x512x512-u16", 4096, 512, 512, np.dtype("<u2"), 3, None),
    ("4096x512x512-f32", 4096, 512, 512, np.dtype("<f4"), 0, None),
)
# Ours / floor at most (the floor is dd of the output into a new file; for
# asc of the tiny frames, cp -r of its frame files), by the shape without
# its type, or by the size of its values:
#   * 65,536 frames of 64 values: every format 1.5x;
#   * one 4096x4096 frame: every format 1.3x;
#   * 128 MiB of values (256x512x512 u16, 128x512x512 i32 and f32, and
#     32x1024x2048, 4x4096x4096 and 1,048,576x64x1 u16): every format 1.2x,
#     which makes h5 1.2x for any frame size there;
#   * many frames: txt and csv of 256 and of 4,096 frames 1.2x.
# The other cases are reported without a target.
SHAPE_TARGETS = {"65536x64x1": 1.5, "1x4096x4096": 1.3}
SHAPE_TARGET_128_MIB = 1.2
MANY_FRAMES_TARGETS = {("256x512x512", "txt"): 1.2, ("256x512x512", "csv"): 1.2,
                       ("4096x512x512", "txt"): 1.2, ("4096x512x512", "csv"): 1.2}
# asc of these shapes is held to cp -r of its frame files, not to dd of
# them concatenated: a file a frame is what asc is.
ASC_CP_SHAPES = ("65536x64x1",)


def shape_target(name, fmt, values):
    """The target of one shape and format (values: the bytes of its
    values), or None."""
    shape = name.rsplit("-", 1)[0]
    if shape in SHAPE_TARGETS:
        return SHAPE_TARGETS[shape]
    if values == 128 * MIB:
        return SHAPE_TARGET_128_MIB
    return MANY_FRAMES_TARGETS.get((shape, fmt))


def bench_shapes(runner, workdir, names, formats, runs, rng, most_mb=None):
    """Every format on each shape, new outputs, against dd (asc of the tiny
    frames against cp -r too); each input is made just before its cases and
    removed after them, since the largest take gigabytes. Returns
    [((name, fmt), result)] and the failed cases."""
    results, failed = [], []
    for name, frames, xdim, ydim, dtype, code, only in SHAPES:
        if name not in names:
            continue
        size = HEADER_SIZE + frames * xdim * ydim * dtype.itemsize
        if most_mb is not None and size > most_mb * 1e6:
            print("  skipping %s (%.0f MB)" % (name, size / 1e6))
            continue
        path = os.path.join(workdir, name + ".spe")
        write_spe(path, frames, xdim, ydim, dtype, code, rng)
        print("  %s.spe: %.1f MB" % (name, os.path.getsize(path) / 1e6), flush=True)
        for fmt in formats:
            if only is not None and fmt not in only:
                continue
            print("timing shape %s %s, new outputs ..." % (name, fmt), flush=True)
            copy = fmt == "asc" and name.rsplit("-", 1)[0] in ASC_CP_SHAPES
            try:
                results.append(((name, fmt), bench_single(runner, workdir, name, fmt, runs, "new", 0,
                                                          copy_floor=copy)))
            except CommandFailed as e:
                print("  FAILED: %s" % e)
                failed.append("shape %s %s" % (name, fmt))
        remove([path])
    return results, failed


def print_shapes(results):
    if not results:
        return True
    all_met = True
    print("\nshapes, new outputs: ravelcam vs dd of its output (asc of the tiny frames: vs cp -r of\n"
          "its frame files, dd reported); medians in ms; peak: ravelcam's largest resident set")
    print("%-17s %-4s %8s %10s %10s %10s %8s %7s %4s %8s" % (
        "shape", "fmt", "out MB", "ours", "dd", "cp -r", "ratio", "target", "met", "peak MiB"))
    for (name, fmt), r in results:
        target = shape_target(name, fmt, r["in"] - HEADER_SIZE)
        floor = r["cp"] if r.get("cp") is not None else r["floor"]
        ratio = r["ours"] / floor
        met = target is None or ratio <= target
        all_met &= met
        print("%-17s %-4s %8.1f %10.1f %10.1f %10s %7.2fx %7s %4s %8s" % (
            name, fmt, r["size"] / 1e6, r["ours"] * 1e3, r["floor"] * 1e3,
            "%.1f" % (r["cp"] * 1e3) if r.get("cp") is not None else "-", ratio,
            "%.2fx" % target if target else "-", yes_no(met) if target else "-", mib(r["peak"])))
    return all_met


# The Python baselines run as a separate python3 process, timed as a whole
# like ravelcam: interpreter start, importing numpy (and pandas), reading the
# header, loading the pixels with numpy.fromfile and writing the table.
LOAD_SPE = r"""
import struct, sys
import numpy as np
spe, out = sys.argv[1], sys.argv[2]
with open(spe, "rb") as f:
    head = f.read(4100)
xdim, = struct.unpack_from("<H", head, 42)
ydim, = struct.unpack_from("<H", head, 656)
code, = struct.unpack_from("<H", head, 108)
frames, = struct.unpack_from("<i", head, 1446)
dtype = {3: "<u2", 1: "<i4", 0: "<f4"}[code]
data = np.fromfile(spe, dtype=dtype, count=frames * xdim * ydim, offset=4100)
table = data.reshape(frames, xdim * ydim).T  # positions x frames
"""
# Integers as "%d", which gives ravelcam's bytes; floats as "%.9g", the
# fewest digits that give every float32 back (ravelcam writes the shortest
# text that does, so the two differ, and only the speed is compared).
SAVETXT = LOAD_SPE + r"""
np.savetxt(out, table, fmt="%.9g" if table.dtype.kind == "f" else "%d", delimiter=" ")
"""
# ravelcam's csv puts ";" after the index and "," between values; to_csv has a
# single separator, so its output differs ("1,7,8") but has the same size
# and work to do. Only its speed is compared.
TO_CSV = LOAD_SPE + r"""
import pandas as pd
pd.DataFrame(table, index=np.arange(1, table.shape[0] + 1)).to_csv(out, header=False)
"""
PYTHON_BASELINES = {"txt": ("numpy.savetxt", SAVETXT),
                    "csv": ("pandas.to_csv", TO_CSV)}
PYTHON_INPUTS = ("u16", "i32", "f32")
SAVETXT_CHECKED = ("u16", "i32")  # "%d" gives ravelcam's text of integers

# The binary peers, each net of its start: tifffile.imwrite of the frames
# as an ImageJ stack (ImageJ has no 32-bit integers: i32 as a plain stack
# of pages) against ravelcam's tif, and h5py's create_dataset against its
# h5, both from the same numpy.fromfile of the input. The start that is
# taken off is a python3 process that imports the same modules and does
# nothing else; ravelcam's is ravelcam --version.
TIFFFILE = LOAD_SPE + r"""
import tifffile
stack = data.reshape(frames, ydim, xdim)
tifffile.imwrite(out, stack, imagej=stack.dtype in (np.uint8, np.uint16, np.float32))
"""
H5PY = LOAD_SPE + r"""
import h5py
with h5py.File(out, "w") as f:
    f.create_dataset("data", data=data.reshape(frames, ydim, xdim))
"""
BINARY_PEERS = (("tif", "tifffile", TIFFFILE, "import numpy, tifffile"),
                ("h5", "h5py", H5PY, "import numpy, h5py"))


class CommandFailed(Exception):
    pass


def parse_shape(text):
    try:
        frames, x, y = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected FRAMESxXDIMxYDIM, e.g. 16x2048x2048")
    if frames < 1 or not 1 <= x <= 65535 or not 1 <= y <= 65535:
        raise argparse.ArgumentTypeError("frames at least 1, dimensions 1 to 65535")
    return frames, x, y


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=DEFAULT_BINARY,
                   help="ravelcam binary (default: %(default)s)")
    p.add_argument("--runs", type=int, default=9,
                   help="timed runs of each command (at least 3, default 9)")
    p.add_argument("--python-runs", type=int, default=None,
                   help="timed runs of the Python baselines (default: --runs)")
    p.add_argument("--formats", default=",".join(FORMATS),
                   help="comma-separated subset of formats (default: all)")
    p.add_argument("--inputs", default=",".join(i[0] for i in INPUTS),
                   help="comma-separated subset of the single-file inputs "
                        "(default: all)")
    p.add_argument("--f32-shape", type=parse_shape, default=(16, XDIM, YDIM),
                   metavar="FxXxY",
                   help="frames x xdim x ydim of the float input (default "
                        "16x512x512; the issue's large case is 16x2048x2048)")
    p.add_argument("--regimes", default=",".join(REGIMES),
                   help="comma-separated subset of new,existing (default: both)")
    p.add_argument("--no-batch", action="store_true",
                   help="skip the batch cases")
    p.add_argument("--no-compress", action="store_true",
                   help="skip the --compress case")
    p.add_argument("--no-single", action="store_true",
                   help="skip the single-file cases")
    p.add_argument("--no-selection", action="store_true",
                   help="skip the --frames case")
    p.add_argument("--selection-frames", type=int, default=2048,
                   help="frames of 512x512 u16 in the --frames case's input "
                        "(default 2048, 1 GiB; 4096 is the 2 GiB of the issue)")
    p.add_argument("--no-python", action="store_true",
                   help="skip the Python baselines and the numpy check")
    p.add_argument("--no-startup", action="store_true",
                   help="skip the fixed costs of a process")
    p.add_argument("--no-two-core", action="store_true",
                   help="skip txt of every input on two cores (taken when "
                        "more cores may be used and --cores is not given)")
    p.add_argument("--shapes-most-mb", type=float, default=None,
                   help="with --shapes, skip inputs larger than this many MB")
    p.add_argument("--cores", type=int, default=None,
                   help="run every command under taskset on this many of "
                        "the cores this process may use (default: all)")
    p.add_argument("--shapes", nargs="?", const="all", default=None,
                   help="also time every format on inputs of other shapes, "
                        "all of them or a comma-separated subset of: "
                        + ",".join(n for n, *_ in SHAPES))
    p.add_argument("--workdir", default=None,
                   help="put the inputs and outputs here and keep them "
                        "(default: a temporary directory, removed at the end)")
    args = p.parse_args()
    if args.runs < 3:
        p.error("--runs must be at least 3")
    args.python_runs = args.python_runs or args.runs
    args.formats = [f for f in args.formats.split(",") if f]
    for f in args.formats:
        if f not in FORMATS:
            p.error("unknown format %r" % f)
    args.inputs = [i for i in args.inputs.split(",") if i]
    for i in args.inputs:
        if i not in [n for n, *_ in INPUTS]:
            p.error("unknown input %r" % i)
    args.regimes = [r for r in args.regimes.split(",") if r]
    for r in args.regimes:
        if r not in REGIMES:
            p.error("unknown regime %r" % r)
    if args.shapes == "all":
        args.shapes = [n for n, *_ in SHAPES]
    elif args.shapes is not None:
        args.shapes = [n for n in args.shapes.split(",") if n]
        for n in args.shapes:
            if n not in [m for m, *_ in SHAPES]:
                p.error("unknown shape %r" % n)
    allowed = sorted(os.sched_getaffinity(0))
    if args.cores is not None:
        if not 1 <= args.cores <= len(allowed):
            p.error("--cores must be from 1 to %d" % len(allowed))
        if not shutil.which("taskset"):
            p.error("--cores needs taskset (util-linux)")
        args.cpu_list = allowed[:args.cores]
    else:
        args.cpu_list = allowed
    args.two_core = (not args.no_two_core and args.cores is None and len(allowed) > 2
                     and not args.no_single and "txt" in args.formats)
    args.two_core_cpus = allowed[:2]
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        p.error("no executable ravelcam at %s" % args.binary)
    return args


def python_env():
    """Environment for the numpy/pandas processes: without the OpenBLAS
    overrides that this machine may set, which slow a current numpy."""
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env


def write_spe(path, frames, xdim, ydim, dtype, code, rng):
    header = bytearray(HEADER_SIZE)
    struct.pack_into("<H", header, 34, 65535)  # "see the 32-bit frame count"
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 42, xdim)
    struct.pack_into("<H", header, 656, ydim)
    struct.pack_into("<H", header, 108, code)
    count = frames * xdim * ydim
    if dtype.kind == "f":
        data = rng.random(count, dtype=np.float32) * np.float32(65536)
    else:
        info = np.iinfo(dtype)
        data = rng.integers(info.min, info.max, size=count, dtype=dtype,
                            endpoint=True)
    with open(path, "wb") as f:
        f.write(header)
        data.astype(dtype).tofile(f)


def remove(paths):
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)


class Runner:
    """Runs commands, under taskset when --cores asks for it."""

    def __init__(self, binary, cpu_list, pinned):
        self.binary = binary
        self.prefix = []
        if pinned:
            self.prefix = ["taskset", "-c", ",".join(str(c) for c in cpu_list)]
        self.cores = len(cpu_list)

    def timed(self, cmd, env=None, shell=False):
        """Wall-clock seconds of one run of cmd (stdout to /dev/null)."""
        if shell:
            cmd = ["sh", "-c", cmd]
        cmd = self.prefix + cmd
        start = time.perf_counter()
        try:
            proc = subprocess.run(cmd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=env)
        except OSError as e:  # e.g. the binary is being relinked
            raise CommandFailed("%s: %s" % (" ".join(cmd), e))
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise CommandFailed("%s exited %d: %s" % (
                " ".join(cmd), proc.returncode,
                proc.stderr.decode(errors="replace").strip()[:500]))
        return elapsed

    def peak(self, cmd):
        """Runs cmd once, untimed, and returns its peak resident set in
        bytes (None without GNU time). The child of this process cannot
        tell it: its peak starts at this process's own (tens of MiB of
        numpy), which it shares until the exec, so it is the child of GNU
        time, whose getrusage(RUSAGE_CHILDREN) gives the command's alone."""
        if not os.access(GNU_TIME, os.X_OK):
            self.timed(cmd)
            return None
        with tempfile.NamedTemporaryFile("r") as out:
            measure = [GNU_TIME, "-f", "%M", "-o", out.name]
            try:
                self.timed(measure + cmd)
            except CommandFailed as e:  # named as the command alone
                raise CommandFailed(str(e).replace(" ".join(measure) + " ", "", 1))
            return int(out.read().split()[-1]) * 1024  # KiB


class Command:
    """One timed command: clean() removes what it writes, run() times it."""

    def __init__(self, name, run, outputs):
        self.name = name
        self.run = run
        self.outputs = outputs  # a function: the paths it writes

    def clean(self):
        remove(self.outputs())


def interleave(commands, runs, regime):
    """Medians of interleaved runs: each run takes every command once, in an
    order that rotates from run to run. In the new regime every output is
    deleted before each run; in the existing one each command runs once,
    untimed, first, so that every timed run replaces its own output. The
    dirty pages are flushed before each run, so that the previous run's
    writeback does not land inside the next timing."""
    times = {c.name: [] for c in commands}
    if regime == "existing":
        for c in commands:
            c.clean()
            c.run()
    for i in range(runs):
        k = i % len(commands)
        for c in commands[k:] + commands[:k]:
            if regime == "new":
                c.clean()
            os.sync()
            times[c.name].append(c.run())
    for c in commands:
        c.clean()
    return {name: statistics.median(t) for name, t in times.items()}


def frame_files(stem, fmt):
    if fmt == "asc":
        return sorted(glob.glob(glob.escape(stem) + "_[0-9]*.asc"))
    if fmt == "ome":
        return [stem + ".ome.tif"]
    return [stem + "." + fmt]


def build_empty_qtcore(workdir):
    """Builds bench/empty_qtcore.cpp against the QtCore that pkg-config
    names (the one the build found); returns its path."""
    out = os.path.join(workdir, "empty-qtcore")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Core"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-fPIC", EMPTY_QTCORE, "-o", out] + flags,
                       check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", None) or str(e)
        raise CommandFailed("cannot build %s: %s" % (EMPTY_QTCORE, detail.strip()))
    return out


def bench_single(runner, workdir, name, fmt, runs, regime, python_runs, empty=None,
                 copy_floor=False):
    """ravelcam on one input against dd of its output (and the Python
    baseline, timed on its own afterwards), against the empty QtCore
    process when `empty` is its path, and for asc with `copy_floor` against
    cp -r of its frame files too. Returns the sizes of the input and the
    output, the medians and the peak resident set of the ravelcam runs."""
    spe = os.path.join(workdir, name + ".spe")
    stem = os.path.join(workdir, name)
    floor_src = os.path.join(workdir, "floor-src." + fmt)
    floor_out = os.path.join(workdir, "floor-out")
    copy_src = os.path.join(workdir, "floor-frames")
    copy_dst = os.path.join(workdir, "floor-frames-copy")
    py_out = os.path.join(workdir, "python-out")

    # Run once, untimed, and keep the output as dd's source; for asc all
    # the frame files in one. dd then copies the same bytes as ravelcam
    # writes; for asc it skips creating one file per frame (tens of
    # microseconds each), which is stricter than `cat frames | dd` (a copy
    # through a pipe more) or a dd per frame (a process start more each).
    remove(frame_files(stem, fmt) + [copy_src, copy_dst])
    peak = runner.peak([runner.binary, spe, fmt])
    outs = frame_files(stem, fmt)
    if not outs or any(os.path.getsize(o) == 0 for o in outs):
        raise CommandFailed("ravelcam %s wrote no %s output" % (spe, fmt))
    with open(floor_src, "wb") as dst:
        for o in outs:
            with open(o, "rb") as src:
                shutil.copyfileobj(src, dst)
    size = os.path.getsize(floor_src)
    if copy_floor:
        # The frame files themselves, for cp -r to copy as a directory.
        os.makedirs(copy_src)
        for o in outs:
            os.rename(o, os.path.join(copy_src, os.path.basename(o)))

    commands = [
        Command("ours", lambda: runner.timed([runner.binary, spe, fmt]),
                lambda: frame_files(stem, fmt)),
        Command("dd", lambda: runner.timed(
            ["dd", "if=" + floor_src, "of=" + floor_out, "bs=1M", "status=none"]),
            lambda: [floor_out]),
    ]
    if empty:
        commands.append(Command("empty", lambda: runner.timed([empty]), lambda: []))
    if copy_floor:
        # Into the directory's contents, so that an existing copy is
        # replaced file by file rather than nested.
        commands.append(Command("cp -r", lambda: runner.timed(["cp", "-r", copy_src + "/.", copy_dst]),
                                lambda: [copy_dst]))
    medians = interleave(commands, runs, regime)
    python = None
    if fmt in PYTHON_BASELINES and name in PYTHON_INPUTS and python_runs:
        code = PYTHON_BASELINES[fmt][1]
        command = Command("python", lambda: runner.timed(
            [PYTHON, "-c", code, spe, py_out], env=python_env()),
            lambda: [py_out])
        python = interleave([command], python_runs, regime)["python"]
    remove([floor_src, floor_out, py_out, copy_src, copy_dst] + frame_files(stem, fmt))
    return {"in": os.path.getsize(spe), "size": size, "ours": medians["ours"], "floor": medians["dd"],
            "empty": medians.get("empty"), "cp": medians.get("cp -r"), "python": python,
            "peak": peak}


def bench_peers(runner, workdir, name, runs, peers):
    """tif and h5 of one input against tifffile and h5py, every process
    timed whole in the same interleaved runs, new outputs, with the starts
    to take off: ravelcam --version and python3 importing the modules."""
    spe = os.path.join(workdir, name + ".spe")
    stem = os.path.join(workdir, name)
    b = runner.binary
    env = python_env()
    commands = [Command("ravelcam --version", lambda: runner.timed([b, "--version"]), lambda: [])]
    for fmt, peer, code, start in peers:
        out = os.path.join(workdir, "peer-out." + fmt)
        commands += [
            Command("ravelcam " + fmt, lambda f=fmt: runner.timed([b, spe, f]),
                    lambda f=fmt: frame_files(stem, f)),
            Command(peer, lambda c=code, o=out: runner.timed([PYTHON, "-c", c, spe, o], env=env),
                    lambda o=out: [o]),
            Command(peer + " start", lambda c=start: runner.timed([PYTHON, "-c", c], env=env),
                    lambda: []),
        ]
    medians = interleave(commands, runs, "new")
    peaks = [runner.peak([b, spe, fmt]) for fmt, *_ in peers]
    remove([o for fmt, *_ in peers for o in frame_files(stem, fmt)])
    return medians, max_peak(peaks)


def write_camera_image(path, rng, frames=32, xdim=1024, ydim=1024):
    """A dim scene on a cooled CCD: a bias of 600 counts, a smooth
    illumination of up to 300 more, and shot noise on it."""
    y, x = np.mgrid[0:ydim, 0:xdim]
    scene = 600 + 300 * np.exp(-((x - xdim / 2) ** 2 + (y - ydim / 2) ** 2) / (2 * (xdim / 4) ** 2))
    header = bytearray(HEADER_SIZE)
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 42, xdim)
    struct.pack_into("<H", header, 656, ydim)
    struct.pack_into("<H", header, 108, 3)
    with open(path, "wb") as f:
        f.write(header)
        for _ in range(frames):
            f.write(rng.poisson(scene).astype("<u2").tobytes())


def bench_compress(runner, workdir, rng, runs, regime):
    """h5 of the camera image, plain and with --compress: medians and sizes."""
    spe = os.path.join(workdir, "camera.spe")
    if not os.path.exists(spe):
        write_camera_image(spe, rng)
    out = os.path.join(workdir, "camera.h5")
    sizes = {}
    commands = []
    peaks = []
    for label, flags in (("plain", []), ("compressed", ["--compress"])):
        remove([out])
        peaks.append(runner.peak([runner.binary] + flags + [spe, "h5"]))
        sizes[label] = os.path.getsize(out)
        commands.append(Command(label, lambda f=flags: runner.timed([runner.binary] + f + [spe, "h5"]),
                                lambda: [out]))
    medians = interleave(commands, runs, regime)
    remove([out])
    return os.path.getsize(spe), sizes, medians, max_peak(peaks)


def bench_startup(runner, workdir, runs, empty):
    """Medians of the fixed costs: the process alone, and a tiny input
    converted to each format that loads a library of its own, beside the
    empty QtCore process (when `empty` is its path) and dd."""
    tiny = os.path.join(workdir, "tiny.spe")
    write_spe(tiny, 1, 64, 1, np.dtype("<u2"), 3, np.random.default_rng(SEED))
    byte = os.path.join(workdir, "one-byte")
    with open(byte, "wb") as f:
        f.write(b"x")
    byte_out = os.path.join(workdir, "one-byte-out")
    commands = [
        Command("dd of 1 byte", lambda: runner.timed(
            ["dd", "if=" + byte, "of=" + byte_out, "status=none"]), lambda: [byte_out]),
        Command("ravelcam --version", lambda: runner.timed([runner.binary, "--version"]),
                lambda: []),
    ]
    if empty:
        commands.append(Command("empty QtCore process", lambda: runner.timed([empty]), lambda: []))
    for fmt in STARTUP_FORMATS:
        commands.append(Command("64x1 to " + fmt, lambda f=fmt: runner.timed([runner.binary, "-q", tiny, f]),
                                lambda f=fmt: [os.path.join(workdir, "tiny." + f)]))
    medians = interleave(commands, runs, "new")
    peaks = {"ravelcam --version": runner.peak([runner.binary, "--version"])}
    for fmt in STARTUP_FORMATS:
        peaks["64x1 to " + fmt] = runner.peak([runner.binary, "-q", tiny, fmt])
        remove([os.path.join(workdir, "tiny." + fmt)])
    libraries = loaded_libraries(runner.binary, tiny)
    remove([tiny, byte] + [os.path.join(workdir, "tiny." + fmt) for fmt in STARTUP_FORMATS])
    return medians, peaks, libraries


# The library each format of the fixed costs would bring, by the start of
# its file name, when it is not in the binary.
FORMAT_LIBRARIES = {"tif": ("libtiff", "libtiff"), "fits": ("libcfitsio", "CFITSIO"),
                    "h5": ("libhdf5", "libhdf5")}


def loaded_libraries(binary, tiny):
    """What the dynamic loader opens, as LD_DEBUG=files tells: for
    ravelcam --version, the libraries every start loads; for a tiny input
    to each of STARTUP_FORMATS, those it loads beside them and which of
    them it opened itself (dlopen). Returns (start, {fmt: (opened, more)})
    with lists of file names, or None when the loader says nothing."""
    def files(cmd):
        env = dict(os.environ, LD_DEBUG="files")
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                              text=True, errors="replace")
        needed, opened = [], []
        for line in proc.stderr.splitlines():
            if "file=" not in line or "generating link map" in line:
                continue
            lib = line.split("file=", 1)[1].split()[0]
            (opened if "dynamically loaded by" in line else needed).append(lib)
        return needed, opened

    start, _ = files([binary, "--version"])
    if not start:
        return None
    formats = {}
    for fmt in STARTUP_FORMATS:
        needed, opened = files([binary, "-q", tiny, fmt])
        formats[fmt] = (opened, [lib for lib in needed if lib not in start])
    return start, formats


def print_startup(medians, libraries):
    """The fixed costs; False if --version is further from the empty QtCore
    process than its target."""
    if not medians:
        return True
    print("\nfixed costs of a process (new outputs); medians in ms")
    for name, t in medians.items():
        print("  %-22s %8.2f" % (name, 1000 * t))
    if libraries:
        # What this binary loads, rather than what it is thought to.
        start, formats = libraries
        print("  what the process costs before it reads: the %d libraries of every start\n"
              "  (the C++ runtime, QtCore and those it needs), and per format:" % len(start))
        for fmt, (opened, more) in formats.items():
            prefix, library = FORMAT_LIBRARIES.get(fmt, (None, None))
            if opened:
                text = "opens %s with dlopen%s" % (", ".join(opened), (
                    ", and the %d libraries %s needs" % (len(more), "it" if len(opened) == 1 else "they")
                    if more else ""))
            elif more:
                text = "loads %s" % ", ".join(more)
            elif prefix and any(lib.startswith(prefix) for lib in start):
                text = "loads nothing more: %s is a shared library of every start" % library
            elif prefix:
                text = "loads nothing more: %s is linked into the binary" % library
            else:
                text = "loads nothing more"
            print("  64x1 to %-4s %s" % (fmt + ":", text))
        print("  At 16.8 MB, where dd takes 8-16 ms, these alone are a good part of the ratio.")
    empty = medians.get("empty QtCore process")
    if empty is None:
        return True
    over = medians["ravelcam --version"] - empty
    met = over <= VERSION_OVER_EMPTY
    print("  --version over the empty QtCore process: %+.2f ms (target %.1f ms) %s" % (
        1000 * over, 1000 * VERSION_OVER_EMPTY, yes_no(met)))
    return met


def print_peers(results):
    """tif and h5 against tifffile and h5py, net of their starts; False if
    ravelcam is not the faster one of a pair."""
    if not results:
        return True
    all_met = True
    print("\nravelcam vs tifffile and h5py (python3 processes: import, numpy.fromfile, write),\n"
          "net of the start of each: ravelcam --version, python3 importing the modules;\n"
          "new outputs, medians in ms; target: ours faster")
    print("%-5s %-4s %-9s %9s %9s %9s %9s %9s %9s %8s %4s" % (
        "input", "fmt", "peer", "ours", "--version", "ours net", "peer", "start", "peer net",
        "speed-up", "met"))
    for name, (m, _) in results:
        for fmt, peer, _, _ in BINARY_PEERS:
            if peer not in m:
                continue
            ours = m["ravelcam " + fmt] - m["ravelcam --version"]
            theirs = m[peer] - m[peer + " start"]
            met = ours < theirs
            all_met &= met
            print("%-5s %-4s %-9s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %8s %4s" % (
                name, fmt, peer, m["ravelcam " + fmt] * 1e3, m["ravelcam --version"] * 1e3, ours * 1e3,
                m[peer] * 1e3, m[peer + " start"] * 1e3, theirs * 1e3,
                "%.1fx" % (theirs / ours) if ours > 0 else "-", yes_no(met)))
    return all_met


def print_compress(results):
    if not results:
        return
    print("\nh5 of a camera image, plain and --compress; medians in ms")
    print("%-8s %8s %10s %10s %10s %10s %8s %8s" % (
        "regime", "in MB", "plain ms", "plain MB", "deflate ms", "deflate MB", "smaller", "peak MiB"))
    for regime, (insize, sizes, m, peak) in results:
        print("%-8s %8.1f %10.1f %10.1f %10.1f %10.1f %7.2fx %8s" % (
            regime, insize / 1e6, m["plain"] * 1e3, sizes["plain"] / 1e6, m["compressed"] * 1e3,
            sizes["compressed"] / 1e6, sizes["plain"] / sizes["compressed"], mib(peak)))


def make_batch(workdir, files, frames, xdim, ydim, rng):
    root = os.path.join(workdir, "batch-%d" % files)
    remove([root])
    os.makedirs(root)
    for i in range(files):
        write_spe(os.path.join(root, "f%04d.spe" % i), frames, xdim, ydim,
                  np.dtype("<u2"), 3, rng)
    return root


def bench_selection(runner, workdir, frames, runs, rng):
    """--frames=1-5 of a large file against the same 5 frames as a file of
    their own: reading only what is written, the two cost about the same.
    The large file is read once before, so that both come from the page
    cache."""
    big = os.path.join(workdir, "selection-big.spe")
    small = os.path.join(workdir, "selection-small.spe")
    write_spe(big, frames, XDIM, YDIM, np.dtype("<u2"), 3, rng)
    with open(big, "rb") as src, open(small, "wb") as dst:
        header = bytearray(src.read(HEADER_SIZE))
        struct.pack_into("<i", header, 1446, 5)
        dst.write(header)
        dst.write(src.read(5 * XDIM * YDIM * 2))
    with open(big, "rb") as f:
        while f.read(1 << 24):
            pass
    b = runner.binary
    commands = [
        Command("frames 1-5 of %d" % frames,
                lambda: runner.timed([b, "--frames=1-5", big, "txt"]),
                lambda: [os.path.join(workdir, "selection-big.txt")]),
        Command("a file of 5 frames",
                lambda: runner.timed([b, small, "txt"]),
                lambda: [os.path.join(workdir, "selection-small.txt")]),
    ]
    medians = interleave(commands, runs, "new")
    peaks = {commands[0].name: runner.peak([b, "--frames=1-5", big, "txt"]),
             commands[1].name: runner.peak([b, small, "txt"])}
    remove([big, small] + commands[0].outputs() + commands[1].outputs())
    return medians, peaks


def bench_batch(runner, workdir, label, root, runs, regime):
    """ravelcam on a directory, against xargs -P running one ravelcam a
    file and against cp -r of the outputs."""
    outputs = lambda: glob.glob(os.path.join(glob.escape(root), "*.txt"))
    peak = runner.peak([runner.binary, root, "txt"])
    copy_src = os.path.join(workdir, "batch-outputs")
    copy_dst = os.path.join(workdir, "batch-copy")
    remove([copy_src, copy_dst])
    os.makedirs(copy_src)
    for o in outputs():
        shutil.copy(o, copy_src)
    size = sum(os.path.getsize(o) for o in outputs())
    # One ravelcam process a file, as many at once as there are cores.
    xargs = "find %s -name '*.spe' -print0 | xargs -0 -P %d -I{} %s {} txt" % (
        shlex.quote(root), runner.cores, shlex.quote(runner.binary))
    commands = [
        Command("ours", lambda: runner.timed([runner.binary, root, "txt"]), outputs),
        Command("xargs", lambda: runner.timed(xargs, shell=True), outputs),
        # Into the directory's contents, so that an existing copy is
        # replaced file by file rather than nested.
        Command("cp -r", lambda: runner.timed(["cp", "-r", copy_src + "/.", copy_dst]),
                lambda: [copy_dst]),
    ]
    medians = interleave(commands, runs, regime)
    remove([copy_src, copy_dst] + outputs())
    return size, medians, peak


def first_difference(a_path, b_path):
    """(line number, ours, numpy) of the first differing line, or None."""
    with open(a_path, "rb") as a, open(b_path, "rb") as b:
        for n, (la, lb) in enumerate(zip(a, b), 1):
            if la != lb:
                return n, la, lb
        rest_a, rest_b = a.readline(), b.readline()
        if rest_a or rest_b:
            return n + 1, rest_a, rest_b
    return None


def same_bytes(a_path, b_path, chunk=1 << 20):
    if os.path.getsize(a_path) != os.path.getsize(b_path):
        return False
    with open(a_path, "rb") as a, open(b_path, "rb") as b:
        while True:
            x, y = a.read(chunk), b.read(chunk)
            if x != y:
                return False
            if not x:
                return True


def check_savetxt(runner, workdir, name):
    """Runs ravelcam txt and numpy.savetxt on one input; True if the two
    outputs are byte-identical. Prints the verdict."""
    spe = os.path.join(workdir, name + ".spe")
    ours = os.path.join(workdir, name + ".txt")
    py_out = os.path.join(workdir, "python-out")
    remove([ours, py_out])
    try:
        runner.timed([runner.binary, spe, "txt"])
        runner.timed([PYTHON, "-c", SAVETXT, spe, py_out], env=python_env())
    except CommandFailed as e:
        print("  %s: could not compare: %s" % (name, e))
        return False
    ok = same_bytes(ours, py_out)
    if ok:
        print("  %s: ravelcam txt == numpy.savetxt (%d bytes)" %
              (name, os.path.getsize(ours)))
    else:
        diff = first_difference(ours, py_out)
        print("  %s: DIFFERS (ravelcam %d bytes, numpy %d bytes)" %
              (name, os.path.getsize(ours), os.path.getsize(py_out)))
        if diff:
            n, la, lb = diff
            print("    first difference at line %d:\n      ravelcam: %r\n"
                  "      numpy:    %r" % (n, la[:120], lb[:120]))
    remove([ours, py_out])
    return ok


def yes_no(ok):
    return "yes" if ok else "NO"


def single_target(name, fmt, r, cores):
    """The target of one case of the default inputs, as (ratio, basis):
    txt on two cores or fewer against dd alone, every other case at 16.8 MB
    against dd and the empty QtCore process together; (None, None) for no
    target."""
    if fmt == "txt" and cores <= 2:
        return TWO_CORE_TXT.get(name), "dd"
    if r["empty"] is not None and r["in"] - HEADER_SIZE == PROCESS_FLOOR_VALUES:
        return PROCESS_FLOOR_TARGET, "dd+empty"
    return None, None


def print_single(results, cores):
    all_met = True
    for regime in REGIMES:
        rows = [(k, r) for k, r in results if k[2] == regime]
        if not rows:
            continue
        print("\n%s outputs: ravelcam vs dd of its output, and vs dd + the empty QtCore process\n"
              "timed with them; medians in ms; peak: ravelcam's largest resident set" % regime)
        print("%-5s %-4s %8s %8s %8s %8s %7s %9s %-14s %4s %8s" % (
            "input", "fmt", "out MB", "ours", "dd", "empty", "x dd", "x dd+emp", "target", "met",
            "peak MiB"))
        for (name, fmt, _), r in rows:
            target, basis = single_target(name, fmt, r, cores)
            ratio = r["ours"] / r["floor"]
            with_empty = r["ours"] / (r["floor"] + r["empty"]) if r["empty"] is not None else None
            met = target is None or (ratio if basis == "dd" else with_empty) <= target
            all_met &= met
            print("%-5s %-4s %8.1f %8.1f %8.1f %8s %6.2fx %9s %-14s %4s %8s" % (
                name, fmt, r["size"] / 1e6, r["ours"] * 1e3, r["floor"] * 1e3,
                "%.1f" % (r["empty"] * 1e3) if r["empty"] is not None else "-", ratio,
                "%.2fx" % with_empty if with_empty is not None else "-",
                "%.2fx %s" % (target, basis) if target else "-", yes_no(met) if target else "-",
                mib(r["peak"])))

    rows = [(k, r) for k, r in results if r["python"] is not None]
    if rows:
        print("\nravelcam vs Python (separate python3 process: import, "
              "numpy.fromfile, write); medians in ms")
        print("%-5s %-4s %-8s %-14s %10s %10s %9s %8s %4s" % (
            "input", "fmt", "regime", "python", "python", "ours", "speed-up",
            "target", "met"))
    for (name, fmt, regime), r in rows:
        speedup = r["python"] / r["ours"]
        met = speedup >= PYTHON_TARGET
        all_met &= met
        print("%-5s %-4s %-8s %-14s %10.1f %10.1f %8.1fx %7.0fx %4s" % (
            name, fmt, regime, PYTHON_BASELINES[fmt][0], r["python"] * 1e3,
            r["ours"] * 1e3, speedup, PYTHON_TARGET, yes_no(met)))
    return all_met


def print_batches(results):
    all_met = True
    if not results:
        return all_met
    print("\nbatches to txt: ravelcam on the directory vs xargs -P (one ravelcam a file) and cp -r\n"
          "of the outputs; existing: every run replaces the outputs of the one before; medians in ms")
    print("%-18s %-8s %8s %9s %9s %9s %8s %8s %9s %8s %8s %8s" % (
        "batch", "regime", "out MB", "ours", "ms/file", "xargs", "ratio",
        "target", "cp -r", "ratio", "target", "peak MiB"))
    for (label, files, regime), (size, m, peak) in results:
        cells = []
        for floor in ("xargs", "cp -r"):
            target = BATCH_TARGETS.get((label, regime, floor))
            ratio = m["ours"] / m[floor]
            met = target is None or ratio <= target
            all_met &= met
            cells.append("%9.1f %7.2fx %8s" % (
                m[floor] * 1e3, ratio,
                "-" if target is None else "%.1fx%s" % (target, "" if met else "!")))
        print("%-18s %-8s %8.1f %9.1f %9.3f %s %s %8s" % (
            label, regime, size / 1e6, m["ours"] * 1e3,
            m["ours"] * 1e3 / files, cells[0], cells[1], mib(peak)))
    print("(a target marked ! is missed)")
    return all_met


def print_memory(cases):
    """Every ravelcam run's peak resident set against MEMORY_TARGET; False
    if one is over it."""
    if not cases:
        return True
    if any(peak is None for _, peak in cases):
        print("\npeak resident memory: not measured, for want of GNU time at %s\n"
              "  (apt-get install time)" % GNU_TIME)
        return False
    over = [(label, peak) for label, peak in cases if peak > MEMORY_TARGET]
    label, peak = max(cases, key=lambda c: c[1])
    print("\npeak resident memory of ravelcam (GNU time's %%M: getrusage RUSAGE_CHILDREN of an untimed\n  run of each command), %d cases:\n"
          "  largest %.1f MiB (%s), target %d MiB for every format, size and shape: %s" % (
              len(cases), peak / MIB, label, MEMORY_TARGET // MIB, yes_no(not over)))
    for label, peak in over:
        print("  over: %-40s %8.1f MiB" % (label, peak / MIB))
    return not over


def run_benchmark(args, workdir):
    rng = np.random.default_rng(SEED)
    runner = Runner(args.binary, args.cpu_list, args.cores is not None)
    print("binary:  %s" % args.binary)
    print("workdir: %s" % workdir)
    print("runs:    %d each (Python baselines: %d), %d cores%s" % (
        args.runs, 0 if args.no_python else args.python_runs, runner.cores,
        " (taskset -c %s)" % ",".join(map(str, args.cpu_list))
        if args.cores is not None else ""))
    results, batch_results, compress_results, peer_results, failed = [], [], [], [], []
    memory = []  # (case, peak resident set of its ravelcam runs)
    identical = True
    empty = None
    if not args.no_single or not args.no_startup:
        try:
            empty = build_empty_qtcore(workdir)
        except CommandFailed as e:
            print("  FAILED: %s" % e)
            failed.append("empty QtCore process")
    if not args.no_single:
        print("inputs:")
        for name, frames, xdim, ydim, dtype, code in INPUTS:
            if name == "f32":
                frames, xdim, ydim = args.f32_shape
            if name not in args.inputs:
                continue
            path = os.path.join(workdir, name + ".spe")
            write_spe(path, frames, xdim, ydim, dtype, code, rng)
            print("  %s.spe: %d frames of %dx%d %s (type %d), %.1f MB" % (
                name, frames, xdim, ydim, dtype.name, code,
                os.path.getsize(path) / 1e6))

        if not args.no_python:
            print("numpy.savetxt check:")
            identical = all([check_savetxt(runner, workdir, name)
                             for name in SAVETXT_CHECKED if name in args.inputs])

        for name in args.inputs:
            for fmt in args.formats:
                for regime in args.regimes:
                    print("timing %s %s, %s outputs ..." % (name, fmt, regime),
                          flush=True)
                    try:
                        r = bench_single(runner, workdir, name, fmt, args.runs,
                                         regime,
                                         0 if args.no_python else args.python_runs,
                                         empty)
                    except CommandFailed as e:
                        print("  FAILED: %s" % e)
                        failed.append("%s %s %s" % (name, fmt, regime))
                        continue
                    results.append(((name, fmt, regime), r))
                    memory.append(("%s %s %s" % (name, fmt, regime), r["peak"]))

        peers = [p for p in BINARY_PEERS if p[0] in args.formats]
        if not args.no_python and peers:
            for name in args.inputs:
                print("timing %s against %s ..." % (name, " and ".join(p[1] for p in peers)),
                      flush=True)
                try:
                    r = bench_peers(runner, workdir, name, args.python_runs, peers)
                except CommandFailed as e:
                    print("  FAILED: %s" % e)
                    failed.append("%s against the binary peers" % name)
                    continue
                peer_results.append((name, r))
                memory.append(("%s tif and h5, beside the peers" % name, r[1]))

    if not args.no_compress:
        for regime in args.regimes:
            print("timing h5 --compress, %s outputs ..." % regime, flush=True)
            try:
                r = bench_compress(runner, workdir, rng, args.runs, regime)
            except CommandFailed as e:
                print("  FAILED: %s" % e)
                failed.append("compress %s" % regime)
                continue
            compress_results.append((regime, r))
            memory.append(("camera image h5 --compress, %s" % regime, r[3]))

    if not args.no_batch:
        for label, files, frames, xdim, ydim in BATCHES:
            root = make_batch(workdir, files, frames, xdim, ydim, rng)
            for regime in args.regimes:
                print("timing batch %s, %s outputs ..." % (label, regime),
                      flush=True)
                try:
                    r = bench_batch(runner, workdir, label, root, args.runs, regime)
                except CommandFailed as e:
                    print("  FAILED: %s" % e)
                    failed.append("batch %s %s" % (label, regime))
                    continue
                batch_results.append(((label, files, regime), r))
                memory.append(("batch %s, %s" % (label, regime), r[2]))
            remove([root])

    if not args.no_selection:
        print("timing --frames=1-5 of %d frames ..." % args.selection_frames, flush=True)
        try:
            medians, peaks = bench_selection(runner, workdir, args.selection_frames, args.runs, rng)
            print("\n--frames reads only what it writes (txt, new outputs):")
            for name, t in medians.items():
                print("  %-24s %8.1f ms, peak %s MiB" % (name, 1000 * t, mib(peaks[name])))
                memory.append(("txt of " + name, peaks[name]))
            names = list(medians)
            print("  ratio: %.2f" % (medians[names[0]] / medians[names[1]]))
        except CommandFailed as e:
            print("  FAILED: %s" % e)
            failed.append("selection")

    two_core_results = []
    if args.two_core:
        two = Runner(args.binary, args.two_core_cpus, True)
        for name in args.inputs:
            for regime in args.regimes:
                print("timing %s txt on two cores, %s outputs ..." % (name, regime), flush=True)
                try:
                    r = bench_single(two, workdir, name, "txt", args.runs, regime, 0)
                except CommandFailed as e:
                    print("  FAILED: %s" % e)
                    failed.append("%s txt %s on two cores" % (name, regime))
                    continue
                two_core_results.append(((name, "txt", regime), r))
                memory.append(("%s txt %s on two cores" % (name, regime), r["peak"]))

    shape_results = []
    if args.shapes:
        print("shapes:")
        shape_results, shape_failed = bench_shapes(runner, workdir, args.shapes, args.formats,
                                                   args.runs, rng, args.shapes_most_mb)
        failed += shape_failed
        memory += [("shape %s %s" % key, r["peak"]) for key, r in shape_results]

    startup, libraries = {}, None
    if not args.no_startup:
        print("timing the fixed costs ...", flush=True)
        try:
            startup, peaks, libraries = bench_startup(runner, workdir, args.runs, empty)
            memory += [(name, peak) for name, peak in peaks.items()]
        except CommandFailed as e:
            print("  FAILED: %s" % e)
            failed.append("fixed costs")

    all_met = print_single(results, runner.cores)
    if two_core_results:
        print("\non two cores (taskset -c %s on both sides):" % ",".join(map(str, args.two_core_cpus)))
        all_met = print_single(two_core_results, 2) and all_met
    all_met = print_peers(peer_results) and all_met
    all_met = print_startup(startup, libraries) and all_met
    all_met = print_shapes(shape_results) and all_met
    print_compress(compress_results)
    all_met = print_batches(batch_results) and all_met
    all_met = print_memory(memory) and all_met and not failed
    if not args.no_python and not args.no_single:
        print("\nnumpy.savetxt output identical to ravelcam txt: %s" %
              yes_no(identical))
    if failed:
        print("commands failed for: %s" % ", ".join(failed))
    print("all targets met (speed and memory): %s" % yes_no(all_met))
    if failed:
        return 2
    return 0 if identical else 1


def main():
    args = parse_args()
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
        workdir, temporary = os.path.abspath(args.workdir), False
    else:
        workdir, temporary = tempfile.mkdtemp(prefix="ravelcam-bench-"), True
    try:
        return run_benchmark(args, workdir)
    except CommandFailed as e:
        print("\nFAILED: %s" % e, file=sys.stderr)
        return 2
    finally:
        if temporary:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
