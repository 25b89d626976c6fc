#!/bin/sh
# Seeds for dcx_read_fuzz: ImageMagick's DCX files (its 1024-entry table) of one and three
# pages at 8 and 24 bits, each behind an options byte.
# Usage: fuzz/dcx_read_seeds.sh [OUTDIR] (default: fuzz/seeds/dcx_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin dcx_read_fuzz "${1:-}"
/usr/bin/python3 -c "
import random
random.seed(5)
for n in 'abc':
    open(n + '.ppm', 'wb').write(b'P6 6 4 255\n' + bytes(random.randrange(256) for _ in range(72)))
"
c=/usr/bin/convert
$c a.ppm one.dcx
$c a.ppm b.ppm c.ppm three.dcx
$c a.ppm b.ppm -colors 20 -type Palette pal.dcx
i=0
for f in *.dcx; do
  { printf "\\00$i"; cat "$f"; } > "$out/$f"
  i=$(( (i + 1) % 4 ))
done
