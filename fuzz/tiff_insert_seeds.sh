#!/bin/sh
# Seeds for tiff_insert_fuzz: small single- and multi-page files (classic little-endian,
# which take the page, and big-endian and BigTIFF copies, which are refused), each behind
# an option byte (default: first slot gray, slot 1 RGB PackBits, append).
# Usage: fuzz/tiff_insert_seeds.sh [OUTDIR [OPTION...]] (default: fuzz/seeds/tiff_insert_fuzz, 0 7 252)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/tiff_insert_fuzz}
[ $# -gt 0 ] && shift
options=${*:-0 7 252}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 -c "
import random
random.seed(11)
open('s.ppm', 'wb').write(b'P6 5 3 255\n' + bytes(random.randrange(256) for _ in range(45)))
"
/usr/bin/convert s.ppm -type Grayscale -depth 8 g8.tif
/usr/bin/convert s.ppm -colors 4 -type Palette p2.tif
/usr/bin/convert s.ppm -type TrueColor -depth 8 rgb.tif
tiffcp -c none g8.tif rgb.tif two.tif
tiffcp -c packbits g8.tif p2.tif rgb.tif three.tif
tiffcp -B two.tif two-be.tif
tiffcp -8 two.tif two-bigtiff.tif
for f in *.tif; do
  for opt in $options; do
    printf "\\$(printf '%03o' "$opt")" > "$out/${f%.tif}-$opt.bin"
    cat "$f" >> "$out/${f%.tif}-$opt.bin"
  done
done
