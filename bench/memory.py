#!/usr/bin/python3
"""Peak resident memory of ravelcam per format, on a 128 MiB input.

    bench/memory.py --binary build/ravelcam

Makes 64 frames of 1024 x 1024 unsigned 16-bit values (random, fixed seed)
in a temporary directory, converts it into every format, and prints each
conversion's peak resident set size with the bound it must stay within:
128 MiB for txt and csv, 48 MiB for asc and pgm. Exit status 1 when a
bound is exceeded or a conversion fails.
"""

import argparse
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOUNDS_MIB = {"txt": 128, "csv": 128, "asc": 48, "pgm": 48}


def write_input(path):
    header = bytearray(4100)
    struct.pack_into("<H", header, 34, 65535)
    struct.pack_into("<i", header, 1446, 64)
    struct.pack_into("<H", header, 42, 1024)
    struct.pack_into("<H", header, 656, 1024)
    struct.pack_into("<H", header, 108, 3)
    rng = random.Random(1)
    with open(path, "wb") as f:
        f.write(header)
        for _ in range(64):
            f.write(rng.randbytes(1024 * 1024 * 2))


def peak_rss_mib(cmd):
    """Runs cmd in a child of its own and returns its peak RSS in MiB."""
    pid = os.fork()
    if pid == 0:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed with status %d" % (" ".join(cmd), status))
    return usage.ru_maxrss / 1024.0  # ru_maxrss is in KiB on Linux


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO_ROOT, "build", "ravelcam"))
    args = parser.parse_args()
    ok = True
    with tempfile.TemporaryDirectory(prefix="ravelcam-memory-") as work:
        spe = os.path.join(work, "big.spe")
        write_input(spe)
        for fmt, bound in BOUNDS_MIB.items():
            mib = peak_rss_mib([os.path.abspath(args.binary), spe, fmt])
            met = mib <= bound
            ok = ok and met
            print("%s: peak RSS %.1f MiB (bound %d MiB) %s" % (fmt, mib, bound, "ok" if met else "EXCEEDED"))
            for name in os.listdir(work):
                if name != "big.spe":
                    os.remove(os.path.join(work, name))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
