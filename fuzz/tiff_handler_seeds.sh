#!/bin/sh
# Seeds for tiff_handler_fuzz: small multi-page files made by tiffcp (LZW, strips of 3 rows,
# tiles, Deflate, JPEG, G4, big-endian), a page with EXIF and GPS directories from exiftool,
# an old-style JPEG page around a cjpeg stream, a page with a SubIFD and a two-page loop.
# Usage: fuzz/tiff_handler_seeds.sh [OUTDIR] (default: fuzz/seeds/tiff_handler_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin tiff_handler_fuzz "${1:-}"
random_ppm 5 9 6
/usr/bin/convert s.ppm -type TrueColor -depth 8 rgb.tif
/usr/bin/convert s.ppm -type Grayscale -depth 8 gray.tif
/usr/bin/convert s.ppm -colors 5 -type Palette pal.tif
/usr/bin/python3 -c "
from PIL import Image
Image.open('s.ppm').convert('1').save('bilevel.tif')
"
tiffcp -c lzw rgb.tif gray.tif pal.tif lzw.tif
tiffcp -c none -r 3 rgb.tif gray.tif none-r3.tif
tiffcp -t -w 16 -l 16 rgb.tif pal.tif tiles.tif
tiffcp -c zip -B gray.tif rgb.tif zip-be.tif
tiffcp -c jpeg rgb.tif gray.tif jpeg.tif
tiffcp -c g4 bilevel.tif bilevel.tif g4.tif
cp lzw.tif exif.tif
exiftool -q -overwrite_original -ExifIFD:DateTimeOriginal='2020:01:02 03:04:05' -GPSLatitude=48.5 -GPSLatitudeRef=N exif.tif
cjpeg -quality 85 s.ppm > s.jpg
/usr/bin/python3 -c "
import struct
j = open('s.jpg', 'rb').read()
k = 2
while j[k + 1] != 0xDA:
    k += 2 + (j[k + 2] << 8 | j[k + 3])
def ifd(tags, at):
    b = struct.pack('<H', len(tags))
    for tag, kind, count, value in tags:
        b += struct.pack('<HHII', tag, kind, count, value)
    return b + struct.pack('<I', 0)
# Old-style JPEG: the stream at 8, StripOffsets at its scan.
ojpeg = [(256, 4, 1, 9), (257, 4, 1, 6), (259, 3, 1, 6), (262, 3, 1, 6), (273, 4, 1, 8 + k), (277, 3, 1, 3),
         (279, 4, 1, len(j) - k), (513, 4, 1, 8), (514, 4, 1, len(j))]
at = 8 + len(j) + len(j) % 2
open('ojpeg.tif', 'wb').write(b'II*\0' + struct.pack('<I', at) + j + b'\0' * (len(j) % 2) + ifd(ojpeg, at))
# A page whose SubIFD is a 4 x 2 gray image.
sub = [(256, 4, 1, 4), (257, 4, 1, 2), (258, 3, 1, 8), (262, 3, 1, 1), (273, 4, 1, 8), (279, 4, 1, 8)]
page = [(256, 4, 1, 2), (257, 4, 1, 1), (258, 3, 1, 8), (262, 3, 1, 1), (273, 4, 1, 16), (279, 4, 1, 2), (330, 13, 1, 18)]
s = b'II*\0' + struct.pack('<I', 18 + 2 + 12 * len(sub) + 4) + bytes(range(8)) + b'\x10\x20'
s += ifd(sub, 18)
open('subifd.tif', 'wb').write(s + ifd(page, len(s)))
# Two pages that point at each other.
p = [(256, 4, 1, 2), (257, 4, 1, 1), (258, 3, 1, 8), (262, 3, 1, 1), (273, 4, 1, 8), (279, 4, 1, 2)]
a = ifd(p, 10)[:-4] + struct.pack('<I', 10 + 2 + 12 * 6 + 4)
b = ifd(p, 0)[:-4] + struct.pack('<I', 10)
open('loop.tif', 'wb').write(b'II*\0' + struct.pack('<I', 10) + b'\x05\x06' + a + b)
"
for f in *.tif; do cp "$f" "$out/${f%.tif}.tif"; done
