#!/usr/bin/python3
"""Latency of ravelcam --follow ... asc: from a frame's last byte landing to
its frame file in place.

Run from the repo root, after building:

    bench/follow_latency.py --binary build/ravelcam --frames 300

It writes an SPE 3.0 file as a camera does (the header, its footer offset
0, then one frame after the other), and after each frame's last byte
waits for that frame's file to appear, looking every 0.2 ms; the time
between the two is the frame's latency. It prints the median and the
largest over all frames. The footer never comes: the run is ended by
SIGINT once the last frame's file is in.
"""

import argparse
import os
import signal
import statistics
import struct
import subprocess
import tempfile
import time


def header(width, height, frames):
    h = bytearray(4100)
    struct.pack_into("<H", h, 34, frames)
    struct.pack_into("<H", h, 42, width)
    struct.pack_into("<H", h, 108, 3)  # unsigned 16-bit
    struct.pack_into("<H", h, 656, height)
    struct.pack_into("<f", h, 1992, 3.0)
    return bytes(h)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/ravelcam")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--width", type=int, default=1340)
    parser.add_argument("--height", type=int, default=1)
    parser.add_argument("--gap", type=float, default=0.01, help="seconds between frames")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as dir:
        path = os.path.join(dir, "run.spe")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, header(args.width, args.height, args.frames))
        run = subprocess.Popen([binary, "--follow", "-q", "run.spe", "asc"], cwd=dir,
                               stdout=subprocess.DEVNULL)
        frame = struct.pack("<%dH" % (args.width * args.height),
                            *[(i * 7) % 65536 for i in range(args.width * args.height)])
        latencies = []
        for f in range(1, args.frames + 1):
            time.sleep(args.gap)
            # All but the last byte, then the last: the clock starts there.
            os.write(fd, frame[:-1])
            os.write(fd, frame[-1:])
            landed = time.monotonic()
            name = os.path.join(dir, "run_%04d.asc" % f)
            while not os.path.exists(name):
                time.sleep(0.0002)
                if time.monotonic() - landed > 30:
                    raise SystemExit("frame %d never came" % f)
            latencies.append(time.monotonic() - landed)
        os.close(fd)
        run.send_signal(signal.SIGINT)
        run.wait()
    ms = [1000 * l for l in latencies]
    print("frames %d of %dx%d u16: median %.2f ms, max %.2f ms" %
          (len(ms), args.width, args.height, statistics.median(ms), max(ms)))


if __name__ == "__main__":
    main()
