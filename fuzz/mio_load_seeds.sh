#!/bin/sh
# Seeds for mio_load_fuzz: multi-page files joined by tiffcp from small convert pages of
# several kinds and compressions, each behind an option byte (strict; malformed pages
# allowed with resolution squaring).
# Usage: fuzz/mio_load_seeds.sh [OUTDIR] (default: fuzz/seeds/mio_load_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin mio_load_fuzz "${1:-}"
random_ppm 11 9 5
/usr/bin/convert s.ppm -type Grayscale -depth 1 g1.tif
/usr/bin/convert s.ppm -colors 16 -type Palette p4.tif
/usr/bin/convert s.ppm -type TrueColor -depth 8 -density 72x144 rgb.tif
tiffcp -c zip g1.tif p4.tif rgb.tif m3-zip.tif
tiffcp -c packbits rgb.tif g1.tif m2-packbits.tif
tiffcp -c none -8 p4.tif rgb.tif m2-bigtiff.tif
tiffcp -c none -B rgb.tif p4.tif g1.tif m3-be.tif
for f in m*.tif; do
  base=${f%.tif}
  for o in 0 3; do
    printf "\\$(printf '%03o' "$o")" > "$out/$base-$o.bin"
    cat "$f" >> "$out/$base-$o.bin"
  done
done
