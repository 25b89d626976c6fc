#!/bin/sh
# Seeds for pixel_convert_fuzz: one small picture per source format (qv32f with NaN,
# infinity and a huge sample), behind the eight option bytes the target reads.
# Usage: fuzz/pixel_convert_seeds.sh [OUTDIR] (default: the kept seeds, fuzz/seeds/pixel_convert_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/seeds/pixel_convert_fuzz}
mkdir -p "$out"
/usr/bin/python3 - "$out" <<'PY'
import random, struct, sys
random.seed(11)
out = sys.argv[1]
for fmt in range(10):
    head = bytes([fmt, 11, 6, 40, fmt % 4, 50, fmt % 4, fmt * 5 % 36])
    body = bytes(random.randrange(256) for _ in range(600))
    if fmt == 5:  # qv32f: ordinary samples, then NaN, infinity and a huge value
        body = b''.join(struct.pack('<f', random.random()) for _ in range(60))
        body += struct.pack('<fff', float('nan'), float('inf'), 1e30)
    open('%s/format%d.bin' % (out, fmt + 1), 'wb').write(head + body)
PY
