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
# Hostile variants of it too: a 514 length of 0xFFFFFFFF, 513 past the end, no EOI, a segment
# length of 0 or 1, and a 65500 x 65500 frame under the 9 x 5 page.
/usr/bin/python3 -c "
import struct
j0 = open('s.jpg', 'rb').read()
k = 2
while j0[k + 1] != 0xDA:
    k += 2 + (j0[k + 2] << 8 | j0[k + 3])
def sof(j):
    i = 2
    while j[i + 1] not in (0xC0, 0xC1, 0xC2):
        i += 2 + (j[i + 2] << 8 | j[i + 3])
    return i
def build(name, j, length=None, where=20):
    tags = [(256, 4, 9), (257, 4, 5), (258, 3, 8), (259, 3, 6), (262, 3, 6), (273, 4, 20 + k), (277, 3, 3),
            (278, 4, 5), (279, 4, len(j) - k), (512, 3, 1), (513, 4, where), (514, 4, len(j) if length is None else length),
            (530, 3, 0x20002)]
    ifd = 20 + len(j) + len(j) % 2
    out = b'II*\\0' + struct.pack('<I', ifd) + struct.pack('<HHHHHH', 8, 8, 8, 0, 0, 0) + j + b'\\0' * (len(j) % 2)
    out += struct.pack('<H', len(tags))
    for tag, kind, value in tags:
        out += struct.pack('<HHI', tag, kind, 3 if tag == 258 else 2 if tag == 530 else 1)
        out += struct.pack('<I', value) if kind == 4 or tag in (258, 530) else struct.pack('<HH', value, 0)
    open(name, 'wb').write(out + struct.pack('<I', 0))
build('ojpeg.tif', j0)
build('ojpeg-len-ffffffff.tif', j0, length=0xFFFFFFFF)
build('ojpeg-past-eof.tif', j0, where=0x7FFFFF00)
build('ojpeg-no-eoi.tif', j0[:-2])
build('ojpeg-seglen-0.tif', j0[:4] + b'\\0\\0' + j0[6:])
build('ojpeg-seglen-1.tif', j0[:4] + b'\\0\\1' + j0[6:])
f = sof(j0)
build('ojpeg-huge-sof.tif', j0[:f + 5] + struct.pack('>HH', 65500, 65500) + j0[f + 9:])
"
# Metadata: exiftool's EXIF, GPS, IPTC and XMP on a small page, and a hand-made page carrying
# every block the reader parses (IPTC, XMP, an ICC profile from Pillow, Wang bytes, the
# engine's own annotations, an EXIF IFD with a comment and a maker note, an Interop and a GPS IFD).
cp rgb.tif meta-exiftool.tif
exiftool -q -overwrite_original -ExposureTime=1/125 -BrightnessValue=-1.5 -XPTitle=T -UserComment=Hi \
  -GPSLatitude=48.85 -GPSLatitudeRef=N -IPTC:Keywords=alpha -XMP:Title=x meta-exiftool.tif
/usr/bin/python3 -c "
import struct
from PIL import ImageCms
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
blobs = []
def at(data):
    pos = 8 + sum(len(b) for b in blobs)
    blobs.append(data + b'\\0' * (len(data) % 2))
    return pos
def ifd(entries):
    b = struct.pack('<H', len(entries))
    for tag, kind, count, value in sorted(entries):
        b += struct.pack('<HHII', tag, kind, count, value)
    return b + struct.pack('<I', 0)
pixels = at(bytes(range(48)))
iptc = b'\\x1c\\x02\\x19\\x00\\x05alpha\\x00\\x00\\x00'
xmp = b'<x:xmpmeta xmlns:x=\\'adobe:ns:meta/\\'/>'
wang = bytes(8) + struct.pack('<II', 2, 12) + b'OiGroup\\0' + bytes(4)
note = struct.pack('<H', 2) + struct.pack('<HHI', 1, 3, 2) + struct.pack('<HH', 0, 200)
note_at = 8 + sum(len(b) for b in blobs)
note += struct.pack('<HHII', 4, 2, 8, note_at + 30) + struct.pack('<I', 0) + b'FINE   \\0'
entries = [(256, 4, 1, 4), (257, 4, 1, 4), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1), (273, 4, 1, pixels),
           (277, 3, 1, 1), (278, 4, 1, 4), (279, 4, 1, 16)]
note_pos = at(note)
comment = at(b'UNICODE\\0' + 'Hi'.encode('utf-16-le'))
interop = at(ifd([(1, 2, 4, 0x00383952)]))
exif = at(ifd([(37500, 7, len(note), note_pos), (37510, 7, 12, comment), (40965, 4, 1, interop)]))
lat = at(struct.pack('<6I', 48, 1, 51, 1, 0, 1))
gps = at(ifd([(0, 1, 4, 0x00000202), (1, 2, 2, 0x4e), (2, 5, 3, lat)]))
entries += [(33723, 4, len(iptc) // 4, at(iptc)), (700, 1, len(xmp), at(xmp)), (34675, 7, len(icc), at(icc)),
            (32932, 1, len(wang), at(wang)), (40101, 1, 16, at(b'QUARVELANNOTabcd')), (34665, 4, 1, exif),
            (34853, 4, 1, gps)]
body = b''.join(blobs)
open('meta-blocks.tif', 'wb').write(b'II*\\0' + struct.pack('<I', 8 + len(body)) + body + ifd(entries))
"
for f in *.tif; do
  for opt in $options; do
    printf "\\$(printf '%03o' "$opt")" > "$out/${f%.tif}-$opt.bin"
    cat "$f" >> "$out/${f%.tif}-$opt.bin"
  done
done
