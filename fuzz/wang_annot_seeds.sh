#!/bin/sh
# Seeds for wang_annot_fuzz: annotation blocks in both layouts (format flag 1 and 0) holding
# line, text, rectangle and embedded-image marks, default blocks, file names, unknown records
# and names; the images are DIBs ImageMagick wrote at 1, 4, 8 and 24 bits (file header cut
# off) and hand-made ones (white-black table, top-down, 16 and 32 bits). Then blocks that lie:
# data sizes -1, -8, -20 and 2^31 - 1, point counts -1 and 0x7FFFFFFF, a text without its NUL,
# DIBs of impossible sizes, depths and colour counts or with rows past the block, and text
# scales 1, -1 and -2^31 with a height of -2^31.
# Usage: fuzz/wang_annot_seeds.sh [OUTDIR] (default: fuzz/seeds/wang_annot_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin wang_annot_fuzz "${1:-}"
/usr/bin/convert -size 9x5 -seed 2 plasma:fractal src.ppm
/usr/bin/convert src.ppm -monochrome -type bilevel -compress none BMP3:b1.bmp
/usr/bin/convert src.ppm -colors 16 -type palette -compress none BMP3:b4.bmp
/usr/bin/convert src.ppm -colors 100 -type palette -compress none BMP3:b8.bmp
/usr/bin/convert src.ppm -type truecolor -compress none BMP3:b24.bmp
/usr/bin/python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
i32 = lambda *v: struct.pack('<%di' % len(v), *v)

def attrib(kind, height=-15, seed=1):
    a = bytearray((seed * 31 + i * 7) & 255 for i in range(164))
    a[0:4] = struct.pack('<I', kind)
    a[48:52] = i32(height)
    a[80:88] = b'Arial\0\0\0'
    return bytes(a)

class Block:
    def __init__(self, flag=1):
        self.flag, self.b = flag, i32(0, flag)
    def mark(self, a):
        self.b += i32(5, 164) + a
        return self
    def named(self, rec, name, data, size=None):
        self.b += i32(rec, 12) + name.ljust(8, b'\0')[:8] + i32(len(data) if size is None else size)
        if self.flag == 0:
            self.b += i32(0)
        self.b += data
        return self
    def record(self, kind, size):
        self.b += i32(kind, size)
        return self

def s(t):
    return t + b'\0'

def points(p):
    return i32(len(p), len(p)) + b''.join(i32(x, y) for x, y in p)

def text(t, scale=7500):
    return i32(0, 1000, scale, len(t)) + t + b'\0'

rotation = i32(1, 1000, 96, 96, 96, 96) + bytes(32)

def dib(w, h, bits, table=b'', rows=b'', compression=0, colours=0):
    return struct.pack('<iiiHHIIiiII', 40, w, h, 1, bits, compression, 0, 2835, 2835, colours, 0) + table + rows

dibs = {'magick%d' % n: open('b%d.bmp' % n, 'rb').read()[14:] for n in (1, 4, 8, 24)}
dibs['whiteblack'] = dib(10, 3, 1, bytes([255, 255, 255, 0, 0, 0, 0, 0]), bytes([0xF0, 0x40, 0, 0, 0x0F, 0x80, 0, 0, 0x33, 0xC0, 0, 0]))
dibs['topdown'] = dib(3, -2, 24, rows=bytes(range(1, 10)) + bytes(3) + bytes(range(10, 19)) + bytes(3))
dibs['rgb555'] = dib(3, 2, 16, rows=bytes([0x1F, 0, 0xE0, 3, 0, 0x7C, 0, 0, 0xFF, 0x7F, 0x21, 4, 0x10, 0x42, 0, 0]))
dibs['rgb32'] = dib(2, 2, 32, rows=bytes([1, 2, 3, 0, 40, 50, 60, 128, 200, 210, 220, 255, 7, 8, 9, 10]))
dibs['masks32'] = dib(2, 1, 32, i32(0xFF0000, 0xFF00, 0xFF), bytes([1, 2, 3, 4, 5, 6, 7, 8]), compression=3)

five = [(1, 2), (30, 40), (-5, 6), (700, -8), (9, 10)]
seeds = {}
for flag in (1, 0):
    b = Block(flag).named(2, b'OiGroup', s(b'[Untitled]')).named(2, b'OiIndex', s(b'1'))
    b.mark(attrib(3)).named(6, b'OiAnoDat', points(five)).named(6, b'OiGroup', s(b'[Untitled]')).named(6, b'OiIndex', s(b'0'))
    b.mark(attrib(4, seed=2)).named(6, b'OiAnoDat', points(five[:2]))
    b.mark(attrib(7, -20)).named(6, b'OiAnText', text(b'hello', 0))
    b.mark(attrib(8, -23)).named(6, b'OiAnText', text(b'scaled', 1000))
    b.mark(attrib(6)).named(6, b'OiIndex', s(b'4'))
    seeds['lines-texts-flag%d' % flag] = b.b
b = Block().record(9, 100).named(2, b'OiFilNam', s(b'c:\\doc.tif')).named(6, b'OiAnoDat', points(five))
b.mark(attrib(2)).named(6, b'OiAnoDat', rotation).named(6, b'OiFilNam', s(b'c:\\pic.bmp')).named(6, b'OiHypLnk', bytes(20))
b.mark(attrib(4)).named(6, b'Custom', bytes(10)).named(6, b'OiAnoDat', points([(7, 7)])).named(6, b'OiAnoDat', points(five))
b.mark(attrib(12)).named(6, b'OiAnoDat', rotation).mark(attrib(10)).named(6, b'OiAnText', text(b'note'))
seeds['unknown-and-dropped'] = b.b
for name, d in dibs.items():
    seeds['image-' + name] = Block().mark(attrib(1)).named(6, b'OiAnoDat', rotation).named(6, b'OiDIB', d).named(6, b'OiIndex', s(b'0')).b
eleven = Block()
for k in range(11):
    eleven.mark(attrib(6, seed=k))
seeds['eleven-marks'] = eleven.b
seeds['head-only'] = i32(0, 1)
lead = seeds['lines-texts-flag1']
for size in (-1, -8, -20, 2**31 - 1):
    seeds['size%d' % size] = lead + Block().mark(attrib(3)).named(6, b'OiAnoDat', points(five), size).mark(attrib(3)).b[8:]
for n in (-1, 2**31 - 1):
    seeds['points%d' % n] = lead + Block().mark(attrib(4)).named(6, b'OiAnoDat', i32(5, n) + points(five)[8:]).b[8:]
seeds['text-no-nul'] = lead + Block().mark(attrib(7)).named(6, b'OiAnText', text(b'abc')[:-1]).b[8:]
bad = {'wide': dib(2**31 - 1, 1, 24), 'tall': dib(1, -2**31, 24), 'bits3': dib(4, 4, 3, rows=bytes(8)),
       'colours': dib(4, 4, 8, bytes(1024), bytes(16), colours=2**20), 'short-rows': dib(64, 64, 24, rows=bytes(100))}
for name, d in bad.items():
    seeds['dib-' + name] = lead + Block().mark(attrib(1)).named(6, b'OiDIB', d).b[8:]
for scale in (1, -1, -2**31):
    seeds['scale%d' % scale] = Block().mark(attrib(8, -2**31)).named(6, b'OiAnText', text(b't', scale)).b
for name, data in seeds.items():
    open('%s/%s' % (out, name), 'wb').write(data)
PY
ls "$out" | wc -l
