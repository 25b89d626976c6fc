#!/bin/sh
# Seeds for tiff_ccitt_fuzz: the first strip of small libtiff files (noise, marks, an
# all-black row; widths 1 to 37) in every coding and both fill orders, behind the target's
# four option bytes, plus round-trip seeds.
# Usage: fuzz/tiff_ccitt_seeds.sh [OUTDIR] (default: fuzz/seeds/tiff_ccitt_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin tiff_ccitt_fuzz "${1:-}"
for w in 1 7 9 37; do
  /usr/bin/convert -size ${w}x12 xc:gray50 +noise Random -monochrome -depth 1 noise$w.tif
  /usr/bin/convert -size ${w}x12 xc:white -fill black -draw "line 0,0 $w,11" -draw "line 0,5 $w,5" -monochrome -depth 1 marks$w.tif
done
i=0
for f in noise*.tif marks*.tif; do
  w=$(echo "$f" | tr -dc 0-9)
  for c in "g3:1d 1" "g3:1d:fill 5" "g3:2d 2" "g3:2d:fill 6" "g4 3"; do
    set -- $c
    for fill in "msb2lsb 0" "lsb2msb 8"; do
      set -- $c $fill
      tiffcp -c "$1" -f "$3" -r 1000 "$f" "x.tif" 2>/dev/null || continue
      /usr/bin/python3 - x.tif "$out/seed$i" $(( $2 | $4 )) "$w" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
e = '<' if d[:2] == b'II' else '>'
ifd = struct.unpack(e + 'I', d[4:8])[0]
n = struct.unpack(e + 'H', d[ifd:ifd + 2])[0]
tags = {}
for k in range(n):
    t, typ, cnt, val = struct.unpack(e + 'HHI4s', d[ifd + 2 + 12 * k: ifd + 14 + 12 * k])
    v = struct.unpack(e + ('H' if typ == 3 else 'I'), val[:2] if typ == 3 else val)[0]
    tags[t] = v
off, cnt = tags[273], tags[279]
mode, w = int(sys.argv[3]), int(sys.argv[4])
open(sys.argv[2], 'wb').write(bytes([mode, (w - 1) & 255, (w - 1) >> 8, 11]) + d[off:off + cnt])
PY
      i=$((i + 1))
    done
  done
done
# Round trips: the four codings on a few rows of pixels.
for m in 16 17 18 19 27; do
  printf "\\$(printf %o $m)\\045\\000\\007" > "$out/round$m"
  head -c 64 /dev/urandom >> "$out/round$m"
done
# Compression 2 from the modified Huffman coding of a page of marks.
/usr/bin/python3 -c "
from PIL import Image
Image.open('marks37.tif').convert('1').save('mh.tif', compression='tiff_ccitt')
"
/usr/bin/python3 - mh.tif "$out/seed-mh" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
e = '<' if d[:2] == b'II' else '>'
ifd = struct.unpack(e + 'I', d[4:8])[0]
n = struct.unpack(e + 'H', d[ifd:ifd + 2])[0]
tags = {}
for k in range(n):
    t, typ, cnt, val = struct.unpack(e + 'HHI4s', d[ifd + 2 + 12 * k: ifd + 14 + 12 * k])
    tags[t] = struct.unpack(e + ('H' if typ == 3 else 'I'), val[:2] if typ == 3 else val)[0]
off, cnt = tags[273], tags[279]
open(sys.argv[2], 'wb').write(bytes([0, 36, 0, 11]) + d[off:off + cnt])
PY
