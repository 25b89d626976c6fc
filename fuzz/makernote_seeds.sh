#!/bin/sh
# Seeds for makernote_fuzz: one small note per signature the parser knows and one without,
# each with an in-place SHORT pair and an out-of-line value, behind the option byte (byte
# order of the EXIF directory and the note's position).
# Usage: fuzz/makernote_seeds.sh [OUTDIR] (default: fuzz/seeds/makernote_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/makernote_fuzz}
mkdir -p "$out"
/usr/bin/python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
position = 128  # the option byte's position: (byte >> 1) * 64
def note(sig, base, header, order):
    E = '>' if order == 'MM' else '<'
    head = sig
    if header == 1:
        head += (b'MM' if E == '>' else b'II') + struct.pack(E + 'HI', 42, 8)
    elif header == 2:
        head += struct.pack('<I', len(sig) + 4)
    start = len(head)
    data_at = start + 2 + 24 + 4
    inner = len(sig) if header == 1 else 0
    offset = data_at - inner if base == 1 else data_at + position
    body = struct.pack(E + 'H', 2)
    body += struct.pack(E + 'HHI', 2, 3, 2) + struct.pack(E + 'HH', 0, 200)
    body += struct.pack(E + 'HHII', 4, 2, 8, offset) + struct.pack(E + 'I', 0) + b'FINE   \0'
    return head + body
sigs = [
    (b'SONY CAM \0\0\0', 0, 0, 'II'), (b'SONY DSC \0\0\0', 0, 0, 'II'),
    (b'Nikon\0\x02\x10\0\0', 1, 1, 'MM'), (b'QVC\0\0\0', 0, 0, 'MM'), (b'EPSON\0\x01\0', 0, 0, 'II'),
    (b'Nikon\0\x01\0', 0, 0, 'II'), (b'Panasonic\0\0\0', 0, 0, 'II'), (b'FUJIFILM', 1, 2, 'II'),
    (b'LEICA\0\0\0', 1, 0, 'II'), (b'OLYMP\0\x02\0', 2, 0, 'II'), (b'Nikon\0\x02\x11\0\0', 1, 1, 'II'),
    (b'', 0, 0, 'II'), (b'', 0, 0, 'MM'),
]
for i, (sig, base, header, order) in enumerate(sigs):
    option = (position // 64) << 1 | (0 if order == 'MM' and sig == b'' else 1)
    open('%s/note-%02d.bin' % (out, i), 'wb').write(bytes([option]) + note(sig, base, header, order))
PY
