#!/bin/sh
# Seeds for jpeg_markers_fuzz: small JPEG files made by cjpeg, with comments from wrjpgcom
# and EXIF, XMP, IPTC and a three-chunk ICC profile from exiftool, plus a progressive one.
# Usage: fuzz/jpeg_markers_seeds.sh [OUTDIR] (default: fuzz/seeds/jpeg_markers_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin jpeg_markers_fuzz "${1:-}"
/usr/bin/python3 -c "
import random
random.seed(7)
open('s.ppm', 'wb').write(b'P6 16 8 255\n' + bytes(random.randrange(256) for _ in range(384)))
p = bytearray(random.randrange(256) for _ in range(64500))
p[0:4] = len(p).to_bytes(4, 'big')
open('profile.icc', 'wb').write(bytes(p))
"
cjpeg -outfile plain.jpg s.ppm
cjpeg -progressive -outfile progressive.jpg s.ppm
cp plain.jpg "$out/plain.jpg"
cp progressive.jpg "$out/progressive.jpg"
wrjpgcom -comment one plain.jpg > comments.jpg
cp comments.jpg "$out/comments.jpg"
exiftool -q -o meta.jpg -Make=Seed -GPSLatitude=1 -GPSLatitudeRef=N -XMP-dc:Title=T -IPTC:Keywords=k \
  -IPTC:ObjectName=o comments.jpg
cp meta.jpg "$out/meta.jpg"
# The profile in three chunks stored out of order, after the JFIF header.
/usr/bin/python3 -c "
p = open('profile.icc', 'rb').read()
j = open('plain.jpg', 'rb').read()
chunks = [p[i:i + 32000] for i in range(0, len(p), 32000)]
segs = [b'ICC_PROFILE\\0' + bytes([i + 1, len(chunks)]) + c for i, c in enumerate(chunks)]
segs = segs[1:] + segs[:1]
app2 = b''.join(b'\\xff\\xe2' + (len(s) + 2).to_bytes(2, 'big') + s for s in segs)
n = 4 + int.from_bytes(j[4:6], 'big')
open('$out/icc-chunks.jpg', 'wb').write(j[:n] + app2 + j[n:])
"
