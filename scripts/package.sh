#!/usr/bin/env bash
# Builds the Debian package in build-deb/, without the test framework, and
# tries it the way a user would: unpacked into a scratch root, the
# installed ravelcam prints its version and converts a file, its manual
# page renders and its bash completion completes. `cmake --install` into
# a scratch prefix must give the same files.
#   scripts/package.sh           leaves build-deb/ravelcam_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh dpkg-dev
dir=build-deb
cmake -S . -B "$dir" -DRAVELCAM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
rm -f "$dir"/ravelcam_*.deb
fail() {
  echo "package: $*" >&2
  exit 1
}
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$dir"/ravelcam_*.deb)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libqt6core6*) ;;
  *) fail "$deb does not depend on QtCore: '$depends'" ;;
esac
# The TIFF writer opens libtiff at run time, where dpkg-shlibdeps cannot
# see it; CFITSIO and libhdf5 are linked in.
case "$depends" in
  *libtiff*) ;;
  *) fail "$deb does not depend on libtiff: '$depends'" ;;
esac

dpkg-deb -x "$deb" "$scratch/root"
cmake --install "$dir" --prefix "$scratch/prefix" >/dev/null
(cd "$scratch/root/usr" && find . -type f | sort) >"$scratch/deb-files"
(cd "$scratch/prefix" && find . -type f | sort) >"$scratch/install-files"
diff -u "$scratch/deb-files" "$scratch/install-files" || fail "the package and cmake --install differ"
for f in ./bin/ravelcam ./share/man/man1/ravelcam.1.gz ./share/bash-completion/completions/ravelcam \
         ./share/doc/ravelcam/copyright; do
  grep -qxF "$f" "$scratch/deb-files" || fail "$deb holds no $f"
done

# The copyright file in Debian's machine-readable format, readable by all,
# whose licence is LICENSE's word for word.
# Listed first, then searched: grep -q leaves at the first match, and
# dpkg-deb, still listing, would die of the closed pipe.
listing=$(dpkg-deb -c "$deb")
grep -qE '^-rw-r--r-- .* \./usr/share/doc/ravelcam/copyright$' <<<"$listing" ||
  fail "$deb holds no copyright file of mode 644"
copyright=$scratch/root/usr/share/doc/ravelcam/copyright
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file does not name the machine-readable format first"
for line in 'Upstream-Name: ravelcam' 'Files: *' 'Copyright: 2026 The ravelcam developers' 'License: Expat'; do
  grep -qxF "$line" "$copyright" || fail "the copyright file holds no line '$line'"
done
# The stand-alone License paragraph, its lines unindented and " ." empty.
awk '/^License: Expat$/ { seen++; next }
     seen == 2 && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next }
     seen == 2 { exit }' "$copyright" >"$scratch/licence"
sed -n '/^Permission is hereby granted/,$p' LICENSE | diff -u - "$scratch/licence" ||
  fail "the copyright file's licence text is not LICENSE's"
grep -q '^Copyright (c) 2026 The ravelcam developers$' LICENSE || fail "LICENSE names no copyright holder"

bin=$scratch/root/usr/bin/ravelcam
version=$("$bin" --version)
expected="ravelcam $(sed -n 's/^project(ravelcam VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$expected" ] || fail "--version printed '$version', not '$expected'"

"$dir/make-sample" "$scratch/run1.spe"
touch "$scratch/run2.sPe" "$scratch/run1.csv.bak"
"$bin" "$scratch/run1.spe" csv dos >/dev/null
[ "$(head -c 2 "$scratch/run1.csv")" = "1;" ] || fail "the installed ravelcam wrote no run1.csv"
lines=$(tr -cd '\r' <"$scratch/run1.csv" | wc -c)
[ "$lines" -eq 512 ] || fail "run1.csv holds $lines CR LF lines, not 512"
# libtiff is opened for its format; CFITSIO and libhdf5 are linked in, without
# the network libraries of their shared builds.
objdump -p "$bin" | grep -E 'NEEDED.*(cfitsio|tiff|hdf5|curl|ssl|crypto)' \
  && fail "$bin needs a shared CFITSIO, libtiff, libhdf5, libcurl or OpenSSL at its start"
"$bin" "$scratch/run1.spe" fits >/dev/null
"$bin" "$scratch/run1.spe" tif >/dev/null
"$bin" "$scratch/run1.spe" h5 >/dev/null
[ "$(head -c 8 "$scratch/run1.h5" | od -An -tx1 | tr -d ' ')" = "894844460d0a1a0a" ] ||
  fail "the installed ravelcam wrote no run1.h5"
[ "$(head -c 6 "$scratch/run1.fits")" = "SIMPLE" ] || fail "the installed ravelcam wrote no run1.fits"
[ "$(head -c 4 "$scratch/run1.tif" | od -An -tx1 | tr -d ' ')" = "49492a00" ] ||
  fail "the installed ravelcam wrote no run1.tif"

if command -v man >/dev/null; then
  man -l "$scratch/root/usr/share/man/man1/ravelcam.1.gz" 2>&1 >/dev/null | grep . && fail "the manual page has warnings"
  page=$(man -l "$scratch/root/usr/share/man/man1/ravelcam.1.gz")
  grep -q 'EXIT STATUS' <<<"$page" || fail "the manual page does not render"
fi

# What the completion offers after these words; the last word is being typed.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           _ravelcam; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$scratch/root/usr/share/bash-completion/completions/ravelcam" "$@" 2>/dev/null
}
expect_completion() {
  local want=$1
  shift
  local got
  got=$(cd "$scratch" && complete_words "$@" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "completing '$*' gave '$got', not '$want'"
}
expect_completion "root run1.spe run2.sPe " ravelcam r
expect_completion "csv " ravelcam run1.spe c
expect_completion "asc csv fits h5 hdf5 ome pgm tif tiff txt " ravelcam -o /tmp run1.spe ''
expect_completion "dos " ravelcam run1.spe txt d
expect_completion "--output-dir= " ravelcam --out
expect_completion "--jobs= " ravelcam --jo
expect_completion "tif tiff txt " ravelcam -j 4 root t
expect_completion "-V " ravelcam run1.spe -V
expect_completion "root " ravelcam --output-dir = r
expect_completion "prefix root " ravelcam --output-dir =
expect_completion "tif tiff txt " ravelcam --output-dir = root run1.spe t
expect_completion "mac " ravelcam run1.spe -o root txt m
expect_completion "--laser= " ravelcam --las
expect_completion "--metadata " ravelcam --me
expect_completion "csv " ravelcam -w --laser 785 run1.spe c
expect_completion "csv " ravelcam -r --laser = 785 run1.spe c

echo "package: $deb (Depends: $depends) installs and runs"
