#!/bin/sh
# Seeds for list_read_fuzz: small documents of several formats (multi-page TIFF, GIF, PNG,
# BMP, PCX), each behind option bytes with and without parameter records.
# Usage: fuzz/list_read_seeds.sh [OUTDIR] (default: fuzz/seeds/list_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin list_read_fuzz "${1:-}"
random_ppm 13 11 7
/usr/bin/convert s.ppm -type TrueColor -depth 8 rgb.tif
/usr/bin/convert s.ppm -colors 8 -type Palette p.tif
tiffcp -c lzw rgb.tif p.tif m2.tif
/usr/bin/convert s.ppm -colors 16 \( s.ppm -flop -colors 16 \) -delay 5 anim.gif
/usr/bin/convert s.ppm -alpha set -channel A -evaluate set 50% one.png
/usr/bin/convert s.ppm one.bmp
/usr/bin/convert s.ppm one.pcx
for f in m2.tif anim.gif one.png one.bmp one.pcx; do
  for o in 0 7; do
    printf "\\$(printf '%03o' "$o")" > "$out/$f-$o.bin"
    cat "$f" >> "$out/$f-$o.bin"
  done
done
