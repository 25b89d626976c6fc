#!/bin/sh
# Seeds for tiff_read_fuzz: small files of the interop grid (convert sources, tiffcp
# variants), each behind an option byte the target reads (default: plain, native formats
# with orientation, one tile with a sub-IFD).
# Usage: fuzz/tiff_read_seeds.sh [OUTDIR [OPTION...]] (default: fuzz/seeds/tiff_read_fuzz, 0 3 44)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/tiff_read_fuzz}
[ $# -gt 0 ] && shift
options=${*:-0 3 44}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 -c "
import random
random.seed(7)
open('s.ppm', 'wb').write(b'P6 9 5 255\n' + bytes(random.randrange(256) for _ in range(135)))
open('s.pam', 'wb').write(b'P7\nWIDTH 9\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' + bytes(random.randrange(256) for _ in range(180)))
"
/usr/bin/convert s.ppm -type Grayscale -depth 1 g1.tif
/usr/bin/convert s.ppm -type Grayscale -depth 4 g4.tif
/usr/bin/convert s.ppm -type Grayscale -depth 16 g16.tif
/usr/bin/convert s.ppm -colors 16 -type Palette p4.tif
/usr/bin/convert s.ppm -colors 60 -type Palette p8.tif
/usr/bin/convert s.ppm -type TrueColor -depth 8 rgb.tif
/usr/bin/convert s.ppm -type TrueColor -depth 16 rgb16.tif
/usr/bin/convert s.ppm -colorspace CMYK -depth 8 cmyk.tif
/usr/bin/convert s.pam -type TrueColorAlpha -define tiff:alpha=associated rgba.tif
/usr/bin/convert s.pam -type GrayscaleAlpha ga.tif
tiffcp -c packbits -f lsb2msb g1.tif g1-packbits-lsb.tif
tiffcp -c zip:2 -r 2 rgb16.tif rgb16-zip-pred.tif
tiffcp -c zip:2 -B g16.tif g16-be-pred.tif
tiffcp -p separate -c zip rgb.tif rgb-separate.tif
tiffcp -t -w 16 -l 16 -c zip p8.tif p8-tiles.tif
tiffcp -8 -c packbits cmyk.tif cmyk-bigtiff.tif
tiffcp -8 -B rgba.tif rgba-bigtiff-be.tif
tiffcp -c zip g4.tif p4.tif rgb.tif multi.tif
tiffcp -c jpeg rgb.tif rgb-jpeg.tif
# Old-style JPEG (compression 6): one cjpeg stream behind 513/514, the strip at its scan.
cjpeg -quality 85 s.ppm > s.jpg
/usr/bin/python3 -c "
import struct
j = open('s.jpg', 'rb').read()
k = 2
while j[k + 1] != 0xDA:
    k += 2 + (j[k + 2] << 8 | j[k + 3])
tags = [(256, 4, 9), (257, 4, 5), (258, 3, 8), (259, 3, 6), (262, 3, 6), (273, 4, 20 + k), (277, 3, 3),
        (278, 4, 5), (279, 4, len(j) - k), (512, 3, 1), (513, 4, 20), (514, 4, len(j)), (530, 3, 0x20002)]
ifd = 20 + len(j) + len(j) % 2
out = b'II*\\0' + struct.pack('<I', ifd) + struct.pack('<HHHHHH', 8, 8, 8, 0, 0, 0) + j + b'\\0' * (len(j) % 2)
out += struct.pack('<H', len(tags))
for tag, kind, value in tags:
    out += struct.pack('<HHI', tag, kind, 3 if tag == 258 else 2 if tag == 530 else 1)
    out += struct.pack('<I', value) if kind == 4 or tag in (258, 530) else struct.pack('<HH', value, 0)
open('ojpeg.tif', 'wb').write(out + struct.pack('<I', 0))
"
for f in *.tif; do
  for opt in $options; do
    printf "\\$(printf '%03o' "$opt")" > "$out/${f%.tif}-$opt.bin"
    cat "$f" >> "$out/${f%.tif}-$opt.bin"
  done
done
