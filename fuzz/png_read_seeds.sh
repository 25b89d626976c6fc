#!/bin/sh
# Seeds for png_read_fuzz: small PNGs from Pillow, ImageMagick and pnmtopng in every colour
# type and depth (palette with tRNS, gray with alpha, 16 bits, interlaced, text and
# background chunks), each behind the target's flags byte (0: read, 2: native formats).
# Usage: fuzz/png_read_seeds.sh [OUTDIR] (default: fuzz/seeds/png_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin png_read_fuzz "${1:-}"
/usr/bin/python3 -c "
from PIL import Image
import random
random.seed(5)
im = Image.new('RGBA', (9, 5))
im.putdata([(random.randrange(0, 256, 64), random.randrange(0, 256, 64), x * 20 % 256, random.randrange(256)) for x in range(45)])
im.save('rgba.png')
im.convert('RGB').save('s.ppm')
im.convert('L').save('s.pgm')
im.convert('1').save('bit.png')
im.convert('LA').save('la.png')
im.convert('RGB').quantize(5).save('p.png', transparency=bytes([0, 90]), bits=4)
im.convert('L').convert('I').point(lambda v: v * 257).convert('I;16').save('g16.png')
"
/usr/bin/convert rgba.png -interlace PNG PNG32:i32.png
/usr/bin/convert s.ppm PNG48:rgb48.png
/usr/bin/convert rgba.png PNG64:rgba64.png
/usr/bin/convert s.pgm -define png:bit-depth=2 -define png:color-type=0 PNG:g2.png
printf 'Title Quarvel\n' > t.txt
pnmtopng -interlace -transparent =rgb:00/00/00 -background rgb:10/20/30 -text t.txt s.ppm > pnm.png 2>/dev/null
pamdepth 15 s.pgm | pnmtopng -interlace > g4i.png 2>/dev/null
for f in *.png; do
  printf '\000' | cat - "$f" > "$out/${f%.png}"
  printf '\002' | cat - "$f" > "$out/${f%.png}-native"
done
