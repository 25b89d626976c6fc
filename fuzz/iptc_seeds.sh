#!/bin/sh
# Seeds for iptc_fuzz: IIM streams with and without the Photoshop wrapper (short and long
# datasets, a record version, named resources before the IPTC one), and the serialised lists.
# Usage: fuzz/iptc_seeds.sh [OUTDIR] (default: fuzz/seeds/iptc_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/iptc_fuzz}
mkdir -p "$out"
/usr/bin/python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def ds(rec, n, data):
    if len(data) < 0x8000:
        return bytes([0x1C, rec, n]) + struct.pack('>H', len(data)) + data
    return bytes([0x1C, rec, n, 0x80, 0x04]) + struct.pack('>I', len(data)) + data
def res(rid, name, data):
    r = b'8BIM' + struct.pack('>H', rid) + bytes([len(name)]) + name
    if len(r) % 2: r += b'\0'
    r += struct.pack('>I', len(data)) + data
    if len(r) % 2: r += b'\0'
    return r
iim = ds(2, 0, b'\0\x02') + ds(2, 25, b'alpha') + ds(2, 25, b'beta') + ds(2, 5, b'Caf\xe9')
seeds = {
    'plain.bin': iim,
    'leading-tags.bin': b'\x1c' + iim,
    'long.bin': ds(2, 120, b'c' * 40000),
    'wrapped.bin': res(0x03ED, b'', b'\0\x48\0\0\0\1\0\1\0\x48\0\0\0\1\0\1') + res(0x0404, b'', iim),
    'named.bin': res(0x0425, b'ab', b'\x1c' * 16) + res(0x0404, b'x', iim),
    'iptc-list.bin': struct.pack('<II', 0, 2) + struct.pack('<III', 2, 25, 5) + b'alpha' + struct.pack('<III', 2, 5, 1) + b'x',
    'marker-list.bin': b'\0' + struct.pack('<I', 2) + b'\xfe' + struct.pack('<I', 3) + b'abc' + b'\xe1' + struct.pack('<I', 6) + b'Exif\0\0',
}
for name, data in seeds.items():
    open(out + '/' + name, 'wb').write(data)
PY
