#!/usr/bin/env bash
# Builds the libFuzzer target with clang-14 in build-fuzz/ and runs it.
#   scripts/fuzz.sh [SECONDS]    fuzzing time, 60 by default
# The inputs kept in fuzz/regressions/ are replayed first. Exits non-zero
# when an input crashes, trips a sanitizer or a check of the target, leaks,
# times out or runs out of memory; the input is left in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]* | 0)
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
    ;;
esac

scripts/setup.sh clang-14 libclang-rt-14-dev
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DRAVELCAM_FUZZ=ON -DRAVELCAM_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_convert fuzz_seeds >/dev/null
fuzzer=$dir/fuzz_convert

# Outputs go to a small tmpfs when one can be mounted: the writers refuse
# at once whatever cannot fit, so inputs that announce billions of values
# cost nothing there, and its few inodes do the same for asc's files.
tmp=$dir/tmp
mounted=""
mkdir -p "$tmp"
if mountpoint -q "$tmp"; then
  umount "$tmp"  # left by a run that was killed
fi
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=32m,nr_inodes=1024,mode=0700 ravelcam-fuzz "$tmp" 2>/dev/null; then
  mounted=yes
  export TMPDIR=$PWD/$tmp
  echo "Fuzz outputs on a 32 MiB tmpfs at $tmp"
else
  TMPDIR=$(mktemp -d)
  export TMPDIR
  echo "Fuzz outputs in $TMPDIR (no tmpfs: large declarations that would fit this disk are skipped)"
fi
cleanup() {
  if [ -n "$mounted" ]; then
    umount "$tmp" 2>/dev/null || umount -l "$tmp"
  else
    rm -rf "$TMPDIR"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# UBSan reports carry no stack unless asked, and a report that does not
# stop the process is no finding for libFuzzer.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The converter's own warnings and refusals, on stderr for every input,
# would bury libFuzzer's lines; the log keeps them all.
quiet() { grep --line-buffered -v -E '^(Warning: |Cannot )| holds no (wavelength calibration|laser line)' || true; }

artifacts=$dir/artifacts
mkdir -p "$artifacts" "$dir/corpus"

regressions=()
for f in fuzz/regressions/*; do
  [ -f "$f" ] && [ "$(basename "$f")" != README ] && regressions+=("$f")
done
if [ ${#regressions[@]} -gt 0 ]; then
  echo "Replaying ${#regressions[@]} input(s) from fuzz/regressions/"
  set +e
  "$fuzzer" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "${regressions[@]}" 2>&1 | tee "$dir/replay.log" | quiet
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "fuzz: a kept regression input still fails (status $status); see $dir/replay.log" >&2
    exit 1
  fi
fi

rm -rf "$dir/seeds"
mkdir -p "$dir/seeds"
"$dir/fuzz_seeds" "$dir/seeds"

# New inputs go to the first directory, build-fuzz/corpus, kept from run
# to run; the seeds are made anew each time.
echo "Fuzzing for $seconds s"
log=$dir/fuzz.log
set +e
"$fuzzer" "$dir/corpus" "$dir/seeds" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 2>&1 | tee "$log" | quiet
status=${PIPESTATUS[0]}
set -e

# libFuzzer's own "Done N runs in S second(s)" comes only when the time is
# up; its final statistics come in every case.
runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\)/\1/p' "$log" | tail -n 1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
echo "fuzz: ${runs:-?} executions ${took:+in $took s }(${rate:-?} exec/s), full log in $log"

if [ "$status" -ne 0 ]; then
  echo "fuzz: the fuzzer stopped with status $status" >&2
  sed -n 's/.*Test unit written to \(.*\)$/  input: \1/p' "$log" >&2
  echo "Reproduce with $fuzzer INPUT; keep the input as a case in fuzz/regressions/" >&2
  exit 1
fi
