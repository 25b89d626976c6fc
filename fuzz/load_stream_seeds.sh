#!/bin/sh
# Seeds for load_stream_fuzz: the detection corpus behind a plain option byte, and a TIFF and
# a JPEG wrapped in the controller's stream header (the TIFF with offsets counted from the
# stream's start, as the engine writes it after a header).
# Usage: fuzz/load_stream_seeds.sh [OUTDIR] (default: fuzz/seeds/load_stream_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/load_stream_fuzz}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/detect_seeds.sh" "$work" >/dev/null 2>&1 || true
/usr/bin/convert -size 8x6 -seed 3 plasma:fractal "$work/w.jpg"
/usr/bin/python3 - "$work" "$out" <<'PY'
import os, struct, sys
work, out = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(work)):
    path = os.path.join(work, name)
    if os.path.isfile(path) and name != 'w.jpg':
        open(os.path.join(out, 'plain-' + name), 'wb').write(b'\x00' + open(path, 'rb').read())

def header(tag, data):
    return tag + b'\x00' * 4 + struct.pack('<I', len(data)) + data

# An 8x4 gray TIFF placed after the 12-byte header: every offset counts from the stream's start.
w, h, base = 8, 4, 12
entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
           (273, 4, 1, 0), (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, w * h)]
ifd = base + 8
pixels = ifd + 2 + 12 * len(entries) + 4
tiff = b'II' + struct.pack('<HI', 42, ifd) + struct.pack('<H', len(entries))
for tag, typ, count, value in entries:
    if tag == 273:
        value = pixels
    field = struct.pack('<HH', value, 0) if typ == 3 else struct.pack('<I', value)
    tiff += struct.pack('<HHI', tag, typ, count) + field
tiff += b'\x00' * 4 + bytes((x * 30 + y * 7) & 255 for y in range(h) for x in range(w))
open(os.path.join(out, 'wrapped-tiff'), 'wb').write(b'\x01' + header(b'TIFF', tiff) + b'trailing')
open(os.path.join(out, 'wrapped-tiff-squared'), 'wb').write(b'\x03' + header(b'TIFF', tiff))
jpeg = open(os.path.join(work, 'w.jpg'), 'rb').read()
open(os.path.join(out, 'wrapped-jpeg'), 'wb').write(b'\x00' + header(b'JFIF', jpeg) + b'trailing')
PY
