#!/usr/bin/python3
"""Speed benchmark for ravelcam.

Run from the repo root, after building:

    bench/bench.py --binary build/ravelcam --runs 7

It makes two SPE inputs (32 frames of 512x512 unsigned 16-bit values, and
16 frames of 512x512 signed 32-bit values, random over the full range of the
type, fixed seed), then for every output format (txt, csv, asc, pgm, tif, fits) and both
inputs it times:

  * ravelcam itself (wall clock of the whole process, stdout to /dev/null);
  * the floor: dd copying the output ravelcam just wrote into a new file
    (for asc, the concatenation of its frame files);
  * for txt and csv, what a Python user would write: numpy.savetxt and
    pandas.DataFrame.to_csv.

It also checks that numpy.savetxt's output is byte-identical to ravelcam's
txt output for both inputs.

Exit status: 0 if every command ran and the numpy check passed (whatever the
speed ratios), 1 if the numpy check failed, 2 if a command failed (the other
cases still run and are reported).

Needs Debian's numpy and pandas: apt-get install -y python3-numpy python3-pandas
"""

import argparse
import glob
import os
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
FORMATS = ("txt", "csv", "asc", "pgm", "tif", "fits")
HEADER_SIZE = 4100
SEED = 20240611

# name, frames, dtype, SPE data type code, floor target (ours / dd at most)
INPUTS = (
    ("u16", 32, np.dtype("<u2"), 3, 1.3),
    ("i32", 16, np.dtype("<i4"), 1, 1.5),
)
XDIM = YDIM = 512
PYTHON_TARGET = 10.0  # ours must be at least this many times faster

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
dtype = {3: "<u2", 1: "<i4"}[code]
data = np.fromfile(spe, dtype=dtype, count=frames * xdim * ydim, offset=4100)
table = data.reshape(frames, xdim * ydim).T  # positions x frames
"""
SAVETXT = LOAD_SPE + r"""
np.savetxt(out, table, fmt="%d", delimiter=" ")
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


class CommandFailed(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=DEFAULT_BINARY,
                   help="ravelcam binary (default: %(default)s)")
    p.add_argument("--runs", type=int, default=7,
                   help="timed runs of each command (at least 5, default 7)")
    p.add_argument("--python-runs", type=int, default=None,
                   help="timed runs of the Python baselines (default: --runs)")
    p.add_argument("--formats", default=",".join(FORMATS),
                   help="comma-separated subset of formats (default: all)")
    p.add_argument("--workdir", default=None,
                   help="put the inputs and outputs here and keep them "
                        "(default: a temporary directory, removed at the end)")
    args = p.parse_args()
    if args.runs < 5:
        p.error("--runs must be at least 5")
    args.python_runs = args.python_runs or args.runs
    args.formats = [f for f in args.formats.split(",") if f]
    for f in args.formats:
        if f not in FORMATS:
            p.error("unknown format %r" % f)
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


def write_spe(path, frames, dtype, code, rng):
    header = bytearray(HEADER_SIZE)
    struct.pack_into("<H", header, 34, 65535)  # "see the 32-bit frame count"
    struct.pack_into("<i", header, 1446, frames)
    struct.pack_into("<H", header, 42, XDIM)
    struct.pack_into("<H", header, 656, YDIM)
    struct.pack_into("<H", header, 108, code)
    info = np.iinfo(dtype)
    data = rng.integers(info.min, info.max, size=frames * XDIM * YDIM,
                        dtype=dtype, endpoint=True)
    with open(path, "wb") as f:
        f.write(header)
        data.astype(dtype).tofile(f)


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def run_timed(cmd, env=None):
    """Wall-clock seconds of one run of cmd (stdout to /dev/null)."""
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


class Case:
    """One input and one format: where ravelcam writes, and how to time it
    and its floor."""

    def __init__(self, binary, workdir, name, fmt):
        self.binary = binary
        self.spe = os.path.join(workdir, name + ".spe")
        self.stem = os.path.join(workdir, name)
        self.fmt = fmt
        self.floor_src = os.path.join(workdir, "floor-src")
        self.floor_out = os.path.join(workdir, "floor-out")
        self.py_out = os.path.join(workdir, "python-out")

    def outputs(self):
        if self.fmt == "asc":
            return sorted(glob.glob(glob.escape(self.stem) + "_[0-9]*.asc"))
        return [self.stem + "." + self.fmt]

    def floor_source(self):
        return os.path.join(self.floor_src, "out." + self.fmt)

    def clean_ours(self):
        remove(self.outputs())

    def run_ours(self):
        return run_timed([self.binary, self.spe, self.fmt])

    def prepare_floor(self):
        """Run ravelcam once (untimed) and keep its output as dd's source, so
        that ravelcam's own output can be deleted before each of its runs."""
        self.clean_ours()
        run_timed([self.binary, self.spe, self.fmt])
        outs = self.outputs()
        if not outs or any(os.path.getsize(o) == 0 for o in outs):
            raise CommandFailed("ravelcam %s wrote no %s output" %
                                (self.spe, self.fmt))
        shutil.rmtree(self.floor_src, ignore_errors=True)
        os.makedirs(self.floor_src)
        with open(self.floor_source(), "wb") as dst:
            for o in outs:  # asc: all frame files, in order, in one file
                with open(o, "rb") as src:
                    shutil.copyfileobj(src, dst)
        return sum(os.path.getsize(o) for o in outs)

    def run_floor(self):
        # dd copies a file holding the bytes ravelcam wrote into a new file.
        # For asc (one file per frame) that file is the concatenation of all
        # the frame files, so the floor copies the same bytes as for the
        # other formats; it skips creating one file per frame (a few tens
        # of microseconds each). This is stricter than `cat frames | dd`,
        # which adds a copy through the pipe and measured about twice as
        # long, or one dd per frame file, slower still by its process starts.
        remove([self.floor_out])
        return run_timed(["dd", "if=" + self.floor_source(),
                          "of=" + self.floor_out, "bs=1M", "status=none"])

    def run_python(self):
        _, code = PYTHON_BASELINES[self.fmt]
        remove([self.py_out])
        return run_timed([PYTHON, "-c", code, self.spe, self.py_out],
                         env=python_env())


def settle(case):
    """Untimed, before each timed run: delete every output so each command
    creates new files, and flush dirty pages so that the previous run's
    writeback does not land inside the next timing."""
    case.clean_ours()
    remove([case.floor_out, case.py_out])
    os.sync()


def bench_case(case, runs, python_runs):
    """Times ravelcam and its floor alternately (ours first on even runs,
    dd first on odd runs), then the Python baseline if the format has one.
    Returns a dict of median seconds."""
    size = case.prepare_floor()
    ours, floor, python = [], [], []
    for i in range(runs):
        order = ((ours, case.run_ours), (floor, case.run_floor))
        if i % 2:
            order = order[::-1]
        for times, run in order:
            settle(case)
            times.append(run())
    if case.fmt in PYTHON_BASELINES:
        for i in range(python_runs):
            settle(case)
            python.append(case.run_python())
    settle(case)
    shutil.rmtree(case.floor_src, ignore_errors=True)
    return {"size": size,
            "ours": statistics.median(ours),
            "floor": statistics.median(floor),
            "python": statistics.median(python) if python else None}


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


def check_savetxt(binary, workdir, name):
    """Runs ravelcam txt and numpy.savetxt on one input; True if the two
    outputs are byte-identical. Prints the verdict."""
    case = Case(binary, workdir, name, "txt")
    settle(case)
    try:
        run_timed([binary, case.spe, "txt"])
        run_timed([PYTHON, "-c", SAVETXT, case.spe, case.py_out],
                  env=python_env())
    except CommandFailed as e:
        print("  %s: could not compare: %s" % (name, e))
        return False
    ours = case.outputs()[0]
    ok = same_bytes(ours, case.py_out)
    if ok:
        print("  %s: ravelcam txt == numpy.savetxt (%d bytes)" %
              (name, os.path.getsize(ours)))
    else:
        diff = first_difference(ours, case.py_out)
        print("  %s: DIFFERS (ravelcam %d bytes, numpy %d bytes)" %
              (name, os.path.getsize(ours), os.path.getsize(case.py_out)))
        if diff:
            n, la, lb = diff
            print("    first difference at line %d:\n      ravelcam: %r\n"
                  "      numpy:    %r" % (n, la[:120], lb[:120]))
    settle(case)
    return ok


def yes_no(ok):
    return "yes" if ok else "NO"


def print_results(results):
    print("\nravelcam vs floor (dd of ravelcam's output); medians in ms")
    print("%-5s %-4s %8s %10s %10s %8s %8s %4s" % (
        "input", "fmt", "out MB", "ours", "floor", "ratio", "target", "met"))
    all_met = True
    for (name, fmt, target), r in results:
        ratio = r["ours"] / r["floor"]
        met = ratio <= target
        all_met &= met
        print("%-5s %-4s %8.1f %10.1f %10.1f %7.2fx %7.1fx %4s" % (
            name, fmt, r["size"] / 1e6, r["ours"] * 1e3, r["floor"] * 1e3,
            ratio, target, yes_no(met)))

    rows = [(k, r) for k, r in results if r["python"] is not None]
    if rows:
        print("\nravelcam vs Python (separate python3 process: import, "
              "numpy.fromfile, write); medians in ms")
        print("%-5s %-4s %-14s %10s %10s %9s %8s %4s" % (
            "input", "fmt", "python", "python", "ours", "speed-up",
            "target", "met"))
    for (name, fmt, _), r in rows:
        speedup = r["python"] / r["ours"]
        met = speedup >= PYTHON_TARGET
        all_met &= met
        print("%-5s %-4s %-14s %10.1f %10.1f %8.1fx %7.0fx %4s" % (
            name, fmt, PYTHON_BASELINES[fmt][0], r["python"] * 1e3,
            r["ours"] * 1e3, speedup, PYTHON_TARGET, yes_no(met)))
    return all_met


def run_benchmark(args, workdir):
    rng = np.random.default_rng(SEED)
    print("binary:  %s" % args.binary)
    print("workdir: %s" % workdir)
    print("runs:    %d each (Python baselines: %d), %d cores" % (
        args.runs, args.python_runs, os.cpu_count()))
    print("inputs:")
    for name, frames, dtype, code, _ in INPUTS:
        path = os.path.join(workdir, name + ".spe")
        write_spe(path, frames, dtype, code, rng)
        print("  %s.spe: %d frames of %dx%d %s (type %d), %.1f MB" % (
            name, frames, XDIM, YDIM, dtype.name, code,
            os.path.getsize(path) / 1e6))

    print("numpy.savetxt check:")
    identical = all([check_savetxt(args.binary, workdir, name)
                     for name, *_ in INPUTS])

    results, failed = [], []
    for name, _, _, _, target in INPUTS:
        for fmt in args.formats:
            print("timing %s %s ..." % (name, fmt), flush=True)
            case = Case(args.binary, workdir, name, fmt)
            try:
                r = bench_case(case, args.runs, args.python_runs)
            except CommandFailed as e:
                print("  FAILED: %s" % e)
                failed.append((name, fmt))
                continue
            results.append(((name, fmt, target), r))

    all_met = print_results(results) and not failed
    print("\nnumpy.savetxt output identical to ravelcam txt: %s" %
          yes_no(identical))
    if failed:
        print("commands failed for: %s" %
              ", ".join("%s %s" % nf for nf in failed))
    print("all speed targets met: %s" % yes_no(all_met))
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
