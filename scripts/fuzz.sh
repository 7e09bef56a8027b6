#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build-fuzz/ and runs them
# one after the other, sharing the time:
#   fuzz_convert   converts an input into each format, end to end;
#   fuzz_cli       the command line and batch mode over a scratch tree;
#   fuzz_numbers   the number text, in memory, thousands of inputs a second;
#   fuzz_footer    the SPE 3.0 footer's parser, in memory;
#   fuzz_metadata  per-frame metadata, axes and texts into the sidecar, in memory;
#   fuzz_layout    the header and the layout of the values, in memory.
#   scripts/fuzz.sh [SECONDS]    fuzzing time in all, 60 by default
# The inputs kept in fuzz/regressions/ are replayed through fuzz_convert
# first. Exits non-zero when an input crashes, trips a sanitizer or a check
# of a target, leaks, times out or runs out of memory; the input is left in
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

# Each target and its share of the time. The end-to-end target is slow by
# nature (files are created, renamed and listed for every input), the
# in-memory ones bring the number of executions up.
targets=(fuzz_convert:2 fuzz_cli:1 fuzz_numbers:3 fuzz_footer:1 fuzz_metadata:1 fuzz_layout:1)

scripts/setup.sh clang-14 libclang-rt-14-dev
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DRAVELCAM_FUZZ=ON -DRAVELCAM_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
shares=0
for t in "${targets[@]}"; do
  names+=("${t%%:*}")
  shares=$((shares + ${t##*:}))
done
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}" fuzz_seeds >/dev/null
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

# fuzz_metadata takes a footer after its length in two bytes, then the
# frames' metadata: each footer seed, followed by 256 bytes of it.
rm -rf "$dir/metadata_seeds"
mkdir -p "$dir/metadata_seeds"
for f in fuzz/footer_seeds/*; do
  n=$(wc -c <"$f")
  [ "$n" -lt 65536 ] || continue
  {
    printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8)))"
    cat "$f"
    head -c 256 /dev/urandom
  } >"$dir/metadata_seeds/$(basename "$f")"
done

# Runs one target for its share of the time; new inputs go to the first
# directory, build-fuzz/corpus/TARGET, kept from run to run. Prints the
# executions it did and fails when the fuzzer did.
total=0
failed=""
fuzz_one() {
  local name=$1 share=$2
  local time=$((seconds * share / shares))
  [ "$time" -ge 1 ] || time=1
  local corpus=$dir/corpus/$name log=$dir/$name.log extra=()
  mkdir -p "$corpus"
  case "$name" in
    fuzz_convert) extra=("$dir/seeds" -dict=fuzz/footer.dict -max_len=16384) ;;
    fuzz_layout) extra=("$dir/seeds" -max_len=16384) ;;
    fuzz_footer) extra=(fuzz/footer_seeds -dict=fuzz/footer.dict) ;;
    fuzz_cli) extra=(-max_len=8192) ;;
    fuzz_metadata) extra=("$dir/metadata_seeds" -dict=fuzz/footer.dict -max_len=65536) ;;
  esac
  echo "Fuzzing $name for $time s"
  set +e
  "$dir/$name" "$corpus" "${extra[@]}" -max_total_time="$time" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 2>&1 | tee "$log" | quiet
  local status=${PIPESTATUS[0]}
  set -e
  # libFuzzer's own "Done N runs in S second(s)" comes only when the time
  # is up; its final statistics come in every case.
  local runs rate took cov
  cov=$(sed -n 's/^#[0-9]*.*cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\)/\1/p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  echo "fuzz: $name: ${runs:-?} executions ${took:+in $took s }(${rate:-?} exec/s), coverage ${cov:-?} edges, full log in $log"
  total=$((total + ${runs:-0}))
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name stopped with status $status" >&2
    sed -n 's/.*Test unit written to \(.*\)$/  input: \1/p' "$log" >&2
    echo "Reproduce with $dir/$name INPUT; keep an input of fuzz_convert as a case in fuzz/regressions/" >&2
    failed+=" $name"
  fi
}

for t in "${targets[@]}"; do
  fuzz_one "${t%%:*}" "${t##*:}"
done
echo "fuzz: $total executions in all"
if [ -n "$failed" ]; then
  echo "fuzz: failed:$failed" >&2
  exit 1
fi
