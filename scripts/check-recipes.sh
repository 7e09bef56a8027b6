#!/usr/bin/env bash
# Runs the README's recipes for opening the outputs, each as written, on
# files of every kind (the demo sample, and files without per-frame
# metadata, without a calibration, of several regions, of the 2.x format),
# and those for converting many files on the demo sample, and checks what
# they give against the files' own values.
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
# The kinds of file that every recipe must read, each a run1.spe and a
# kind.json that says what it holds: its version, regions (width, height),
# frames, bytes of metadata after each frame, each region's first
# wavelength (the axis goes on in steps of 0.0625 nm; null: no
# calibration) and each frame's exposure start in s (null: the file stores
# none). make-sample writes the LightField files; WinSpec's 2.x files, of
# no calibration or a polynomial and never of per-frame metadata, are
# written here.
kinds=(lightfield two-regions no-frame-metadata bare-regions winspec image)
make_kind() {
  local kind=$1 dir=$2 started='[0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]'
  mkdir -p "$dir"
  case $kind in
    lightfield) make-sample "$dir/run1.spe"
      echo '{"version": 3, "regions": [[512, 1]], "frames": 10, "meta": 16, "axis": [540], "started": '"$started"'}' ;;
    two-regions) make-sample --two-regions "$dir/run1.spe"
      echo '{"version": 3, "regions": [[512, 1], [32, 16]], "frames": 10, "meta": 16, "axis": [540, 552.5], "started": '"$started"'}' ;;
    no-frame-metadata) make-sample --no-frame-metadata "$dir/run1.spe"
      echo '{"version": 3, "regions": [[512, 1]], "frames": 10, "meta": 0, "axis": [540], "started": null}' ;;
    bare-regions) make-sample --two-regions --no-frame-metadata --no-calibration "$dir/run1.spe"
      echo '{"version": 3, "regions": [[512, 1], [32, 16]], "frames": 10, "meta": 0, "axis": null, "started": null}' ;;
    winspec | image)
      /usr/bin/python3 - "$dir/run1.spe" "$kind" <<'EOF'
import json, struct, sys
import numpy as np
path, kind = sys.argv[1], sys.argv[2]
width, height, frames = (512, 1, 10) if kind == "winspec" else (32, 16, 3)
header = bytearray(4100)
for offset, word in ((34, frames), (42, width), (656, height), (108, 3)):
    struct.pack_into("<H", header, offset, word)
if kind == "winspec":
    # The x calibration: valid, of order 1, 540 nm at column 1 and 0.0625 nm a column.
    header[3098], header[3101] = 1, 1
    struct.pack_into("<2d", header, 3263, 539.9375, 0.0625)
values = np.random.default_rng(5).integers(0, 65535, size=frames * width * height, endpoint=True)
open(path, "wb").write(bytes(header) + values.astype("<u2").tobytes())
print(json.dumps({"version": 2, "regions": [[width, height]], "frames": frames, "meta": 0,
                  "axis": [540] if kind == "winspec" else None, "started": None}))
EOF
      ;;
  esac >"$dir/kind.json"
}
# What the checks compare with, read from run1.spe by the layout that
# kind.json gives, not by ravelcam.
cat >"$work/truth.py" <<'EOF'
import json
import numpy as np
kind = json.load(open("kind.json"))
frames = kind["frames"]
regions = kind["regions"]
started = kind["started"]
several = len(regions) > 1
def values(r):
    """Region r's values, a row a frame, each row the region's pixels in order."""
    sizes = [w * h for w, h in regions]
    stride = 2 * sum(sizes) + kind["meta"]
    raw = np.fromfile("run1.spe", dtype=np.uint8, offset=4100, count=frames * stride).reshape(frames, stride)
    at = 2 * sum(sizes[:r])
    return raw[:, at:at + 2 * sizes[r]].copy().view("<u2").astype(np.int64)
def axis(r):
    """Region r's wavelength of each column, or None."""
    return None if kind["axis"] is None else kind["axis"][r] + 0.0625 * np.arange(regions[r][0])
EOF
# A fresh directory for the recipe NAME on a file of KIND, converted with
# each of the arguments that follow (options and a format; the input's
# path goes first).
fresh() {
  local name=$1 kind=$2 dir=$work/$2/$1
  shift 2
  make_kind "$kind" "$dir"
  local options
  for options in "$@"; do
    # shellcheck disable=SC2086
    ravelcam "$dir/run1.spe" $options >/dev/null
  done
  echo "$dir"
}
# The recipe NAME, and for one that reads a table (a file a region) as a
# reader of a file of several regions takes it: the last region's,
# run1_roi2.*, in place of run1.*.
recipe_in() {
  local name=$1 dir=$2 table=${3:-}
  if [ -n "$table" ] && (cd "$dir" && /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import truth; sys.exit(not truth.several)' "$work"); then
    recipe "$name" | sed "s/'run1\./'run1_roi2./g; s/'run1_0/'run1_roi2_0/g; s/^pamfile run1\./pamfile run1_roi2./; s/^pnmtopng run1\.pgm > run1\./pnmtopng run1_roi2.pgm > run1_roi2./"
  else
    recipe "$name"
  fi
}
# Runs the recipe NAME and then CHECK in DIR. The check sees the truth of
# the file as T (truth.py) and R, the region that the recipe read: the last
# for a table, which is a file of each region, else the first.
python_recipe() {
  local name=$1 check=$2 dir=$3 table=${4:-}
  # Debian's python, for which setup.sh installed numpy and pandas.
  if ! (cd "$dir" && {
      echo "import sys; sys.path.insert(0, '$work')"
      recipe_in "$name" "$dir" "$table"
      echo "import truth as T"
      echo "R = len(T.regions) - 1 if '$table' else 0"
      echo "$check"
    } | /usr/bin/python3 -); then
    fail "$name" "the recipe or its check failed on $(basename "$(dirname "$dir")")"
  fi
}

for name in pandas-header pandas numpy spectrum h5py silx xarray netpbm xargs parallel slurm; do
  [ -n "$(recipe "$name")" ] || fail "$name" "no such recipe in README.md"
done

for kind in "${kinds[@]}"; do
  case $kind in bare-regions | image) axis= ;; *) axis=-w ;; esac

  dir=$(fresh pandas-header "$kind" "--header $axis csv")
  python_recipe pandas-header '
import numpy as np
expected = T.values(R).T
names = ["pixel"] + (["wavelength_nm"] if T.axis(R) is not None else []) + ["frame_%d" % (k + 1) for k in range(T.frames)]
assert list(table.columns) == names, list(table.columns)[:4]
assert list(table["pixel"]) == list(range(1, expected.shape[0] + 1)), "the pixel column"
assert all(table[n].dtype == np.int64 for n in names if n != "wavelength_nm"), table.dtypes
assert (table[names[-T.frames:]].to_numpy() == expected).all(), "the values differ from the file"
if T.axis(R) is not None:
    assert (table["wavelength_nm"].to_numpy() == np.tile(T.axis(R), T.regions[R][1])).all(), "the wavelengths"
' "$dir" table

  dir=$(fresh pandas "$kind" csv)
  python_recipe pandas '
expected = T.values(R).T
assert table.shape == expected.shape, table.shape
assert list(table.index[:3]) == [1, 2, 3], table.index[:3]
assert list(table.columns) == list(range(1, T.frames + 1)), table.columns
assert (table.to_numpy() == expected).all(), "the values differ from the file"
' "$dir" table

  dir=$(fresh numpy "$kind" txt asc)
  python_recipe numpy '
expected = T.values(R).T
assert frames.shape == expected.shape, frames.shape
assert (frames == expected).all(), "the txt differs from the file"
assert first.shape == (expected.shape[0],), first.shape
assert (first == expected[:, 0]).all(), "the first asc is not the first frame"
' "$dir" table

  dir=$(fresh spectrum "$kind" "--header -m txt")
  python_recipe spectrum '
expected = T.values(R).T
assert spectra.shape == expected.shape, spectra.shape
assert (spectra.to_numpy() == expected).all(), "the values moved"
if T.axis(R) is None:
    assert list(spectra.index[:2]) == [0, 1], spectra.index[:2]
else:
    assert spectra.index.name == "nm" and (spectra.index == np.tile(T.axis(R), T.regions[R][1])).all(), spectra.index[:3]
if T.started is None:
    assert list(spectra.columns) == ["frame_%d" % (k + 1) for k in range(T.frames)], spectra.columns
else:
    assert [round(t, 9) for t in spectra.columns] == T.started, spectra.columns
' "$dir"

  dir=$(fresh h5 "$kind" h5)
  h5_check='
expected = T.values(R).reshape(T.frames, T.regions[R][1], T.regions[R][0])
assert data.shape == expected.shape, data.shape
assert (data == expected).all(), "the values differ from the file"
assert (nm is None) == (T.axis(R) is None), nm
assert nm is None or (nm == T.axis(R)).all(), nm
'
  python_recipe h5py "$h5_check"'
assert (started is None) == (T.started is None), started
assert started is None or [round(t, 9) for t in started] == T.started, started
assert (footer is None) == (T.kind["version"] < 3), footer
assert footer is None or footer.startswith("<?xml"), footer[:20]
' "$dir"
  python_recipe silx "$h5_check" "$dir"
  python_recipe xarray '
expected = T.values(R).reshape(T.frames, T.regions[R][1], T.regions[R][0])
dims = ("frame" if T.started is None else "time", "y", "x" if T.axis(R) is None else "wavelength")
assert data.dims == dims, data.dims
assert (data.values == expected).all(), "the values differ from the file"
assert (spectra.values == expected[:, 0]).all(), "the first rows differ from the file"
assert T.axis(R) is None or (data["wavelength"].values == T.axis(R)).all(), "the wavelengths"
assert T.started is None or [round(t, 9) for t in data["time"].values] == T.started, "the times"
' "$dir"

  if command -v pamfile >/dev/null && command -v pnmtopng >/dev/null; then
    dir=$(fresh netpbm "$kind" pgm)
    size=$(cd "$dir" && /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import truth as t; w, h = t.regions[-1]; print(w, "by", h * t.frames)' "$work")
    if (cd "$dir" && recipe_in netpbm "$dir" table | sh -e >netpbm.log 2>&1); then
      grep -q "PGM plain, $size" "$dir/netpbm.log" || fail netpbm "pamfile says: $(head -1 "$dir/netpbm.log")"
      for png in "$dir"/*.png; do
        [ "$(head -c 4 "$png" | tail -c 3)" = PNG ] || fail netpbm "$png is no PNG"
      done
    else
      fail netpbm "$(cat "$dir/netpbm.log")"
    fi
  fi
done
if ! command -v pamfile >/dev/null || ! command -v pnmtopng >/dev/null; then
  echo "check-recipes: netpbm skipped, pamfile or pnmtopng is not installed"
fi

# The plain csv's recipe on 64-bit floats, whose shortest text a parser
# that is not correctly rounded reads a bit off: every value must come
# back with the bits the input holds.
dir=$work/pandas-float64/pandas
mkdir -p "$dir"
echo '{"version": 2, "regions": [[4000, 1]], "frames": 3, "meta": 0, "axis": null, "started": null}' >"$dir/kind.json"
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
' "$dir" table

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
