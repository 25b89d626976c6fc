#!/bin/sh
# Seeds for tga_read_fuzz: TGAs from ImageMagick, Pillow and netpbm (8, 16-bit map entries,
# 24 and 32 bits, raw and run-length encoded, colour-mapped, both origins), each behind the
# target's flags byte (0: read everything).
# Usage: fuzz/tga_read_seeds.sh [OUTDIR] (default: fuzz/seeds/tga_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin tga_read_fuzz "${1:-}"
/usr/bin/python3 -c "
from PIL import Image
import random
random.seed(5)
im = Image.new('RGBA', (9, 5))
im.putdata([(random.randrange(0, 256, 64), random.randrange(0, 256, 64), x * 20 % 256, random.randrange(256)) for x in range(45)])
im.save('a.png')
im.convert('RGB').save('s.ppm')
im.save('p32rle.tga', rle=True)
im.convert('RGB').save('p24top.tga', orientation=1)
im.convert('L').save('p8gray.tga', rle=True)
im.convert('RGB').quantize(12).save('p8map.tga')
"
/usr/bin/convert s.ppm -compress RLE m24rle.tga
/usr/bin/convert a.png -type TrueColorAlpha m32.tga
/usr/bin/convert s.ppm -type Palette -colors 10 -compress RLE m8map.tga
pnmquant 8 s.ppm 2>/dev/null | pamtotga -cmap16 > n16map.tga
pamtotga -norle s.ppm > n24.tga
for f in *.tga; do { printf '\000'; cat $f; } > "$out/$f"; done
