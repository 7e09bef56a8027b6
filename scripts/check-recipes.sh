#!/usr/bin/env bash
# Runs the README's recipes for opening the outputs and for converting many
# files, each as written, on the demo sample, and checks what they give.
# A recipe whose tool is not at hand is skipped and says so.
#   scripts/check-recipes.sh [DIR]   DIR holds ravelcam and make-sample,
#                                    build/ by default
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh python3-numpy python3-pandas python3-h5py python3-silx python3-xarray python3-h5netcdf netpbm parallel
bin=$(cd "${1:-build}" && pwd)
[ -x "$bin/ravelcam" ] && [ -x "$bin/make-sample" ] || {
  echo "check-recipes: $bin holds no ravelcam and make-sample; build them first" >&2
  exit 2
}
export PATH="$bin:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "check-recipes: $1: $2" >&2
  failed=1
}
# The code block that follows "<!-- check: NAME -->" in the README.
recipe() {
  awk -v tag="<!-- check: $1 -->" '
    $0 == tag { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    found && inside { print }' "$root/README.md"
}
# A fresh directory with the sample converted into every format.
fresh() {
  local dir=$work/$1
  mkdir -p "$dir"
  make-sample "$dir/run1.spe"
  for format in txt csv asc pgm; do
    ravelcam "$dir/run1.spe" "$format" >/dev/null
  done
  echo "$dir"
}
# Runs the recipe NAME and then CHECK in DIR, by default a fresh one.
python_recipe() {
  local name=$1 check=$2 dir=${3:-}
  [ -n "$dir" ] || dir=$(fresh "$name")
  # Debian's python, for which setup.sh installed numpy and pandas.
  if ! (cd "$dir" && { recipe "$name"; echo "$check"; } | /usr/bin/python3 -); then
    fail "$name" "the recipe or its check failed"
  fi
}

for name in pandas numpy spectrum h5py silx xarray netpbm xargs parallel slurm; do
  [ -n "$(recipe "$name")" ] || fail "$name" "no such recipe in README.md"
done

python_recipe pandas '
import numpy as np
txt = np.loadtxt("run1.txt", ndmin=2)
assert table.shape == (512, 10), table.shape
assert list(table.index[:3]) == [1, 2, 3], table.index[:3]
assert list(table.columns[:3]) == [1, 2, 3], table.columns[:3]
assert (table.to_numpy() == txt).all(), "csv and txt differ"
'

# The same recipe on 64-bit floats, whose shortest text a parser that is
# not correctly rounded reads a bit off: every value must come back with
# the bits the input holds.
dir=$work/pandas-float64
mkdir -p "$dir"
/usr/bin/python3 - "$dir/run1.spe" <<'EOF'
import struct, sys
import numpy as np
frames, width = 3, 4000
rng = np.random.default_rng(23)
values = np.concatenate([rng.random(width), rng.standard_normal(width) * 1000, rng.random(width) * 1e-15])
values[:6] = [2.25e-16, 0.1, -0.0, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308]
header = bytearray(4100)
for offset, word in ((34, frames), (42, width), (656, 1), (108, 5)):
    struct.pack_into("<H", header, offset, word)
open(sys.argv[1], "wb").write(bytes(header) + values.astype("<f8").tobytes())
EOF
ravelcam "$dir/run1.spe" csv >/dev/null
python_recipe pandas '
import numpy as np
held = np.fromfile("run1.spe", dtype="<f8", offset=4100).reshape(3, -1).T
assert table.shape == held.shape, table.shape
assert list(table.index[:2]) == [1, 2] and list(table.columns) == [1, 2, 3], (table.index, table.columns)
read = table.to_numpy(dtype=np.float64)
off = int((read.view(np.int64) != held.view(np.int64)).sum())
assert off == 0, f"{off} of {held.size} float64 values read back other than the file holds them"
' "$dir"
python_recipe numpy '
assert frames.shape == (512, 10), frames.shape
assert first.shape == (512,), first.shape
assert (first == frames[:, 0]).all(), "the first asc is not the first column"
last = np.loadtxt("run1_0010.asc")
assert (last == frames[:, 9]).all(), "the last asc is not the last column"
'

# The spectrum recipe reads what -w and -m write; the plain txt is its check.
dir=$work/spectrum
mkdir -p "$dir"
make-sample "$dir/run1.spe"
ravelcam "$dir/run1.spe" txt >/dev/null
mv "$dir/run1.txt" "$dir/plain.txt"
ravelcam -w -m "$dir/run1.spe" txt >/dev/null
python_recipe spectrum '
import numpy as np
assert spectra.shape == (512, 10), spectra.shape
assert list(spectra.index[:3]) == [540, 540.0625, 540.125], spectra.index[:3]
assert [round(t, 9) for t in spectra.columns[:3]] == [0, 0.1, 0.2], spectra.columns[:3]
assert (spectra.to_numpy() == np.loadtxt("plain.txt")).all(), "the values moved"
' "$dir"

# The h5 recipes read what ravelcam wrote; the txt and the JSON are their check.
dir=$work/h5
mkdir -p "$dir"
make-sample "$dir/run1.spe"
ravelcam -w -m "$dir/run1.spe" txt >/dev/null
ravelcam "$dir/run1.spe" h5 >/dev/null
h5_check='
import json
import numpy as np
table = np.loadtxt("run1.txt")
assert data.shape == (10, 1, 512), data.shape
assert (data[:, 0, :].T == table[:, 1:]).all(), "the values differ from the txt"
assert (nm == table[:, 0]).all(), "the wavelengths differ from the txt"
'
python_recipe h5py "$h5_check"'
frames = json.load(open("run1.json"))["frameMetadata"]
assert list(started) == [frame["exposureStarted"] for frame in frames], started
assert footer.startswith("<?xml"), footer[:20]
' "$dir"
python_recipe silx "$h5_check" "$dir"
python_recipe xarray '
import json
import numpy as np
table = np.loadtxt("run1.txt")
frames = json.load(open("run1.json"))["frameMetadata"]
assert data.dims == ("time", "y", "wavelength"), data.dims
assert (spectra.values.T == table[:, 1:]).all(), "the values differ from the txt"
assert (spectra["wavelength"].values == table[:, 0]).all(), "the wavelengths differ from the txt"
assert list(spectra["time"].values) == [frame["exposureStarted"] for frame in frames], spectra["time"]
' "$dir"

# The same recipe on a 2.x file without a calibration or per-frame
# metadata: its dimensions are frame, y and x.
dir=$work/xarray-2x
mkdir -p "$dir"
/usr/bin/python3 - "$dir/run1.spe" <<'EOF'
import struct, sys
import numpy as np
frames, width, height = 3, 5, 2
header = bytearray(4100)
for offset, word in ((34, frames), (42, width), (656, height), (108, 3)):
    struct.pack_into("<H", header, offset, word)
values = np.arange(frames * height * width, dtype="<u2") * 7
open(sys.argv[1], "wb").write(bytes(header) + values.tobytes())
EOF
ravelcam "$dir/run1.spe" h5 >/dev/null
python_recipe xarray '
import numpy as np
held = np.fromfile("run1.spe", dtype="<u2", offset=4100).reshape(3, 2, 5)
assert data.dims == ("frame", "y", "x"), data.dims
assert (data.values == held).all(), "the values differ from the file"
assert (spectra.values == held[:, 0]).all(), "the first rows differ from the file"
' "$dir"

if command -v pamfile >/dev/null && command -v pnmtopng >/dev/null; then
  dir=$(fresh netpbm)
  if (cd "$dir" && recipe netpbm | sh -e >netpbm.log 2>&1); then
    grep -q 'PGM plain, 512 by 10' "$dir/netpbm.log" || fail netpbm "pamfile says: $(head -1 "$dir/netpbm.log")"
    [ "$(head -c 4 "$dir/run1.png" | tail -c 3)" = PNG ] || fail netpbm "run1.png is no PNG"
  else
    fail netpbm "$(cat "$dir/netpbm.log")"
  fi
else
  echo "check-recipes: netpbm skipped, pamfile or pnmtopng is not installed"
fi

# A tree of inputs for the recipes that convert many files.
many() {
  local dir=$work/$1
  mkdir -p "$dir/data/day1" "$dir/data/day2"
  make-sample "$dir/data/day1/a.spe"
  cp "$dir/data/day1/a.spe" "$dir/data/day2/B.SPE"
  cp "$dir/data/day1/a.spe" "$dir/data/day2/c.spe"
  ravelcam "$dir/data/day1/a.spe" csv >/dev/null
  mv "$dir/data/day1/a.csv" "$dir/expected.csv"
  echo "$dir"
}
# The outputs named, and only those, beside their inputs.
expect_csv() {
  local name=$1 dir=$2
  shift 2
  local all=(data/day1/a.csv data/day2/B.csv data/day2/c.csv) f
  for f in "${all[@]}"; do
    if printf '%s\n' "$@" | grep -qxF "$f"; then
      cmp -s "$dir/expected.csv" "$dir/$f" || fail "$name" "$f is missing or wrong"
    elif [ -e "$dir/$f" ]; then
      fail "$name" "$f was written, but not asked for"
    fi
  done
}
shell_recipe() {
  local name=$1 dir=$2
  (cd "$dir" && recipe "$name" | bash -e) || fail "$name" "the recipe failed"
}

dir=$(many xargs)
shell_recipe xargs "$dir"
expect_csv xargs "$dir" data/day1/a.csv data/day2/B.csv data/day2/c.csv
[ "$(grep -c '^Input: ' "$dir/convert.log")" -eq 3 ] || fail xargs "convert.log does not show three inputs"

if command -v parallel >/dev/null; then
  dir=$(many parallel)
  shell_recipe parallel "$dir"
  expect_csv parallel "$dir" data/day1/a.csv data/day2/B.csv data/day2/c.csv
else
  echo "check-recipes: parallel skipped, GNU parallel is not installed"
fi

# A task of the array, as Slurm would start it: only its own file.
dir=$(many slurm)
recipe slurm >"$dir/convert.sh"
(cd "$dir" && find "$PWD/data" -iname '*.spe' | sort >files.txt)
(cd "$dir" && SLURM_ARRAY_TASK_ID=2 bash convert.sh >/dev/null) || fail slurm "task 2 failed"
expect_csv slurm "$dir" "$(sed -n 2p "$dir/files.txt" | sed "s|^$dir/||; s|\.[sS][pP][eE]\$|.csv|")"

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "check-recipes: the README's recipes work"
