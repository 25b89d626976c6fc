#!/usr/bin/env bash
# The engine as other programs get it, from a finished Release build (scripts/build.sh release):
# installs it into a staging prefix, builds examples/ against that prefix with find_package and
# with pkg-config and runs both on a multi-page TIFF made by ImageMagick and tiffcp; then makes
# the Debian package, installs it with dpkg, runs the installed qvtool and quarvel-app, builds the
# example against /usr, and removes the package, checking that nothing of it is left. Last, the
# same build configured with -DBUILD_SHARED_LIBS=OFF (nothing recompiles) installs the static
# engine, and the example links it through find_package and `pkg-config --static`.
# Run as root (or with sudo): scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
static_configured=0
cleanup() {
  rm -rf "$work"
  # The build goes back to the shared library, whatever happened.
  if [ $static_configured -eq 1 ]; then cmake -S . -B "$build" -DBUILD_SHARED_LIBS=ON >/dev/null; fi
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# dpkg refuses to run while another dpkg or apt holds its lock; wait for it, up to 5 minutes.
dpkg_locked() {
  local out rc i
  for i in $(seq 60); do
    rc=0
    out=$($SUDO dpkg "$@" 2>&1) || rc=$?
    if [ $rc -ne 0 ] && grep -q "lock" <<<"$out"; then
      sleep 5
      continue
    fi
    # A failure's words go to stderr, where the caller's redirection of the output leaves them.
    if [ $rc -ne 0 ]; then echo "$out" >&2; else echo "$out"; fi
    return $rc
  done
  fail "dpkg lock still held after 5 minutes"
}

echo "== package: a two-page TIFF from ImageMagick and tiffcp"
/usr/bin/convert -size 64x48 gradient:red-blue "$work/p0.tif"
/usr/bin/convert -size 33x21 gradient: -colorspace Gray "$work/p1.tif"
tiffcp -c lzw "$work/p0.tif" "$work/p1.tif" "$work/pages.tif"
expected=$'page 0: 64 x 48\npage 1: 33 x 21'

# Runs one build of the example and checks what it prints and the JPEG it writes (read by Pillow).
run_example() {
  local program=$1 out=$work/page0-$2.jpg got
  got=$("$program" "$work/pages.tif" "$out") || fail "$2: the example failed"
  [ "$got" = "$expected" ] || fail "$2: the example printed \"$got\", expected \"$expected\""
  got=$(/usr/bin/python3 -c 'import sys; from PIL import Image; i = Image.open(sys.argv[1]); print(i.format, i.size)' "$out")
  [ "$got" = "JPEG (64, 48)" ] || fail "$2: page 0 saved as \"$got\", expected a 64 x 48 JPEG"
  echo "$2: ok"
}

echo "== package: install into a staging prefix"
stage=$work/stage
cmake --install "$build" --prefix "$stage" >/dev/null
library=$(find "$stage" -name 'libquarvel.so' -print -quit)
[ -n "$library" ] || fail "no libquarvel.so under $stage"
libdir=$(dirname "$library")
readelf -d "$library" | grep -q 'SONAME.*libquarvel\.so\.' || fail "libquarvel.so has no versioned soname"
/usr/bin/python3 scripts/check-public-api.py "$library"

echo "== package: the example with find_package"
cmake -S examples -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
ldd "$work/example-cmake/tiff_pages" | grep -q "$libdir/libquarvel" || fail "the example does not use the staged library"
run_example "$work/example-cmake/tiff_pages" find_package

echo "== package: the example with pkg-config"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
g++ -std=c++20 -O1 examples/tiff_pages.cpp -o "$work/tiff_pages_pc" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quarvel)
LD_LIBRARY_PATH=$libdir run_example "$work/tiff_pages_pc" pkg-config

echo "== package: the Debian package"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(find "$build/package" -maxdepth 1 -name 'quarvel_*.deb' -print -quit)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -f "$deb" Depends
dpkg_locked -i "$deb" >/dev/null
dpkg-query -L quarvel >"$work/files"
/usr/bin/qvtool --help >/dev/null
info=$(/usr/bin/qvtool info "$work/pages.tif")
echo "$info"
grep -q '^pages: 2$' <<<"$info" || fail "the installed qvtool info does not count 2 pages"
grep -q '^1 width=33 height=21 ' <<<"$info" || fail "the installed qvtool info misreads page 1"
dpkg-deb -c "$deb" | grep -q ' ./usr/share/man/man1/qvtool\.1\.gz$' || fail "the package has no qvtool manual page"
# (Images that exclude manual pages from dpkg installs skip this.)
if [ -e /usr/share/man/man1/qvtool.1.gz ] && command -v man >/dev/null; then
  man -w qvtool >/dev/null || fail "man finds no qvtool page"
fi
desktop-file-validate /usr/share/applications/quarvel-app.desktop
# The window comes up and runs its loop until stopped.
rc=0
QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/quarvel-app || rc=$?
[ $rc -eq 124 ] || fail "the installed quarvel-app ended with status $rc instead of running"
cmake -S examples -B "$work/example-usr" -G Ninja >/dev/null
cmake --build "$work/example-usr" >/dev/null
run_example "$work/example-usr/tiff_pages" installed-package
dpkg_locked -r quarvel >/dev/null
if dpkg-query -W -f='${Status}' quarvel 2>/dev/null | grep -q 'install ok installed'; then
  fail "quarvel is still installed"
fi
left=0
while IFS= read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then
    echo "left behind: $f" >&2
    left=1
  fi
done <"$work/files"
[ $left -eq 0 ] || fail "dpkg -r left files behind"
echo "package: $(basename "$deb") installed, used and removed cleanly"

echo "== package: the static engine"
static_configured=1
cmake -S . -B "$build" -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$build" >/dev/null
cmake --install "$build" --prefix "$work/static" >/dev/null
library=$(find "$work/static" -name 'libquarvel.a' -print -quit)
[ -n "$library" ] || fail "no libquarvel.a under $work/static"
[ -z "$(find "$work/static" -name 'libquarvel.so*' -print -quit)" ] || fail "the static install holds a shared library"
libdir=$(dirname "$library")
cmake -S examples -B "$work/example-static" -G Ninja -DCMAKE_PREFIX_PATH="$work/static" >/dev/null
cmake --build "$work/example-static" >/dev/null
run_example "$work/example-static/tiff_pages" static-find_package
# shellcheck disable=SC2046
g++ -std=c++20 -O1 examples/tiff_pages.cpp -o "$work/tiff_pages_static" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --cflags --libs quarvel)
run_example "$work/tiff_pages_static" static-pkg-config
