#!/bin/sh
# Seeds for exif_buffer_fuzz: "Exif", two zero bytes and the EXIF block exiftool writes into a
# JPEG in either byte order (the big-endian one with a thumbnail), carrying EXIF, GPS, Interop
# and a comment; then hostile variants: IFD1 linked back
# to IFD0, the EXIF pointer at its own directory, a comment whose count x size wraps, and a
# 65500 x 65500 frame under the thumbnail page.
# Usage: fuzz/exif_buffer_seeds.sh [OUTDIR] (default: fuzz/seeds/exif_buffer_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin exif_buffer_fuzz "${1:-}"
tags="-ExposureTime=1/125 -FNumber=2.8 -ISO=400 -ExposureCompensation=-0.7 -BrightnessValue=-1.5 -Make=Maker -XPTitle=T -UserComment=Hi -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSAltitude=35 -GPSAltitudeRef=0 -InteropIndex=R98"
/usr/bin/convert -size 64x48 gradient:red-blue big.jpg
/usr/bin/convert -size 64x48 gradient:red-blue le.jpg
/usr/bin/convert -size 16x16 gradient:blue-red thumb.jpg
exiftool -q -overwrite_original $tags big.jpg
exiftool -q -overwrite_original -ExifByteOrder=Little-endian $tags le.jpg
exiftool -q -overwrite_original "-ThumbnailImage<=thumb.jpg" big.jpg
for f in le big; do
  { printf 'Exif\000\000'; exiftool -b -EXIF "$f.jpg"; } > "$out/$f.bin"
done
/usr/bin/python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def ifd(entries, nxt=0):
    b = struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        b += struct.pack('<HHII', tag, kind, count, value)
    return b + struct.pack('<I', nxt)
# IFD0 at 8 with Make in place; IFD1 at 26 linking back to IFD0.
loop = b'II*\0' + struct.pack('<I', 8) + ifd([(271, 2, 4, 0x00656b4d)], 26) + ifd([(259, 3, 1, 6)], 8)
open(out + '/loop-ifd1-ifd0.bin', 'wb').write(b'Exif\0\0' + loop)
# 34665 pointing at IFD0 itself.
self_ptr = b'II*\0' + struct.pack('<I', 8) + ifd([(34665, 4, 1, 8)])
open(out + '/exif-pointer-self.bin', 'wb').write(b'Exif\0\0' + self_ptr)
# A user comment of 0x40000001 LONGs (count x size wraps 32 bits).
exif = ifd([(37510, 4, 0x40000001, 8)])
wrap = b'II*\0' + struct.pack('<I', 8) + ifd([(34665, 4, 1, 26)]) + exif
open(out + '/comment-count-wraps.bin', 'wb').write(b'Exif\0\0' + wrap)
# The JPEG fixture's thumbnail with its frame claiming 65500 x 65500.
d = bytearray(open(out + '/big.bin', 'rb').read())
k = d.find(b'\xff\xd8\xff', 8)
s = d.find(b'\xff\xc0', k)
if k > 0 and s > 0:
    d[s + 5:s + 9] = struct.pack('>HH', 65500, 65500)
    open(out + '/thumb-sof-65500.bin', 'wb').write(bytes(d))
PY
