#!/bin/sh
# Seeds for ico_read_fuzz: icons with BMP entries at 1, 4, 8, 24 and 32 bits, an icon with a
# PNG entry, a plain bitmap, and a cursor; each behind an options byte and an index byte.
# Usage: fuzz/ico_read_seeds.sh [OUTDIR] (default: fuzz/seeds/ico_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin ico_read_fuzz "${1:-}"
/usr/bin/python3 - <<'PY'
import random
from PIL import Image
random.seed(5)
src = Image.frombytes('RGB', (9, 6), bytes(random.randrange(256) for _ in range(162)))
src.save('s.ppm')
src.quantize(3).save('p8.ico', sizes=[(9, 6)], bitmap_format='bmp')
src.save('png.ico', sizes=[(9, 6)])
src.convert('RGBA').save('rgba.ico', sizes=[(9, 6)], bitmap_format='bmp')
PY
/usr/bin/convert s.ppm -alpha set -channel A -fx 'i<4?0:1' +channel im32.ico
/usr/bin/convert s.ppm -monochrome m1.ico 2>/dev/null || true
/usr/bin/convert s.ppm BMP3:plain.bmp
/usr/bin/python3 - <<'PY'
import struct
# A two-entry icon (4 and 24 bits) and a one-entry cursor at 8 bits, by hand.
def image(w, h, bits, pal, colour, mask):
    hdr = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, bits, 0, 0, 0, 0, len(pal), 0)
    return hdr + b''.join(bytes([c[2], c[1], c[0], 0]) for c in pal) + colour + mask
a = image(4, 2, 4, [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)], bytes([0, 0, 0, 0, 0x01, 0x23, 0, 0]), bytes([0, 0, 0, 0, 0x40, 0, 0, 0]))
b = image(2, 2, 24, [], bytes(8) * 2, bytes(8))
def directory(kind, images, colours=0):
    d = struct.pack('<HHH', 0, kind, len(images))
    off = 6 + 16 * len(images)
    for (w, h), data in images:
        d += struct.pack('<BBBBHHII', w, h, colours, 0, 1, 2, len(data), off)
        off += len(data)
    return d + b''.join(data for _, data in images)
open('two.ico', 'wb').write(directory(1, [((4, 2), a), ((2, 2), b)]))
c = image(2, 2, 8, [(255, 0, 0), (0, 255, 0)], bytes([1, 0, 0, 0, 0, 1, 0, 0]), bytes(8))
open('one.cur', 'wb').write(directory(2, [((2, 2), c)], 2))
PY
for f in *.ico plain.bmp; do
  [ -e "$f" ] || continue
  printf '\000\000' | cat - "$f" > "$out/$f"
  printf '\004\001' | cat - "$f" > "$out/native-$f"
done
printf '\001\000' | cat - one.cur > "$out/one.cur"
printf '\005\000' | cat - one.cur > "$out/native-one.cur"
