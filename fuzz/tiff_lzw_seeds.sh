#!/bin/sh
# Seeds for tiff_lzw_fuzz: the strips of small LZW files written by tiffcp (noise, a flat
# page, a plasma; with and without the predictor, in both fill orders), each behind the
# target's 5-byte header (decode mode with the file's row length), plus the same pixels in
# round-trip mode.
# Usage: fuzz/tiff_lzw_seeds.sh [OUTDIR] (default: fuzz/seeds/tiff_lzw_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin tiff_lzw_fuzz "${1:-}"
/usr/bin/convert -size 23x9 xc:gray +noise Random -depth 8 noise.tif
/usr/bin/convert -size 40x12 xc:'#336699' -depth 8 flat.tif
/usr/bin/convert -size 31x17 -seed 3 plasma:fractal -depth 8 plasma.tif
for src in noise flat plasma; do
  for c in lzw lzw:2; do
    for f in msb2lsb lsb2msb; do
      tiffcp -c "$c" -f "$f" -r 5 "$src.tif" "$src-$c-$f.tif"
    done
  done
done
/usr/bin/python3 - "$out" *-lzw*.tif <<'PY'
import struct, sys
out = sys.argv[1]
for path in sys.argv[2:]:
    d = open(path, 'rb').read()
    E = '<' if d[:2] == b'II' else '>'
    off = struct.unpack(E + 'I', d[4:8])[0]
    tags = {}
    for i in range(struct.unpack(E + 'H', d[off:off + 2])[0]):
        e = off + 2 + 12 * i
        t, ty, c = struct.unpack(E + 'HHI', d[e:e + 8])
        size = {3: 2, 4: 4}.get(ty, 1)
        p = e + 8 if size * c <= 4 else struct.unpack(E + 'I', d[e + 8:e + 12])[0]
        fmt = {3: 'H', 4: 'I'}.get(ty)
        if fmt:
            tags[t] = list(struct.unpack(E + fmt * c, d[p:p + size * c]))
    row = tags[256][0] * tags.get(277, [1])[0] - 1
    fill = 2 if tags.get(266, [1])[0] == 2 else 0
    name = path[:-4].replace(':', '')
    for k, (o, c) in enumerate(zip(tags[273], tags[279])):
        head = bytes([fill, row & 255, row >> 8, 4, 0])
        open('%s/%s-%d' % (out, name, k), 'wb').write(head + d[o:o + c])
    raw = d[tags[273][0]:tags[273][0] + tags[279][0]]
    open('%s/%s-roundtrip' % (out, name), 'wb').write(bytes([1, row & 255, row >> 8, 0, 0]) + raw)
PY
ls "$out" | wc -l
