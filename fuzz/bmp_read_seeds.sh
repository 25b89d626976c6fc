#!/bin/sh
# Seeds for bmp_read_fuzz: small BMPs of every header and bit count, RLE4 and RLE8, bit
# fields and 32-bit alpha, each behind an options byte (0: full read; 6: native formats and
# no file header, for the info-header seeds).
# Usage: fuzz/bmp_read_seeds.sh [OUTDIR] (default: fuzz/seeds/bmp_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin bmp_read_fuzz "${1:-}"
random_ppm 11 7 5
c=/usr/bin/convert
$c s.ppm BMP2:os2.bmp
$c s.ppm -colors 12 -type Palette -compress None BMP2:os2p4.bmp
$c s.ppm BMP3:v3.bmp
$c s.ppm -monochrome BMP3:v3g1.bmp
$c s.ppm -colors 12 -type Palette -compress None BMP3:v3p4.bmp
$c s.ppm -colors 60 -type Palette -compress None BMP3:v3p8.bmp
$c s.ppm -colors 60 -type Palette -compress RLE BMP3:v3rle8.bmp
$c s.ppm BMP:v5.bmp
$c s.ppm -define bmp:subtype=RGB565 BMP:v5565.bmp
$c s.ppm -define bmp:subtype=RGB555 BMP:v5555.bmp
$c s.ppm -alpha set -channel A -fx 'i/7' +channel BMP:v5a.bmp
/usr/bin/python3 - <<'PY'
import struct
# RLE4 by hand: runs, a literal with pad, a delta, end of line and end of bitmap.
rle = bytes([4, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 2, 1, 1, 2, 0x77, 0, 0, 0, 1])
pal = b''.join(bytes([i * 16, 255 - i * 16, i, 0]) for i in range(16))
hdr = struct.pack('<IiiHHIIiiII', 40, 7, 3, 1, 4, 2, len(rle), 2835, 2835, 16, 0)
f = b'BM' + struct.pack('<IHHI', 14 + 40 + 64 + len(rle), 0, 0, 14 + 40 + 64) + hdr + pal + rle
open('rle4.bmp', 'wb').write(f)
# Top-down 24 bits, and a 64-byte OS/2 2.x header.
px = bytes(range(7 * 3)) + bytes(3)
hdr = struct.pack('<IiiHHIIiiII', 40, 7, -2, 1, 24, 0, 0, 0, 0, 0, 0)
open('topdown.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 54 + 48, 0, 0, 54) + hdr + px * 2)
hdr = struct.pack('<IiiHHIIiiII', 64, 7, 2, 1, 24, 0, 0, 0, 0, 0, 0) + bytes(24)
open('os2v2.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', 78 + 48, 0, 0, 78) + hdr + px * 2)
PY
for f in *.bmp; do
  printf '\000' | cat - "$f" > "$out/$f"
done
# The info-header form (no file header), natively.
for f in v3p8.bmp v3rle8.bmp rle4.bmp; do
  { printf '\006'; tail -c +15 "$f"; } > "$out/raw-$f"
done
