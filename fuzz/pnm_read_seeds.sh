#!/bin/sh
# Seeds for pnm_read_fuzz: netpbm files of every magic (raw and plain, 8 and 16 bits, a
# 1023 maximum), hand-made headers with comments, and WBMPs, each behind the target's flags
# byte (0 PNM, 2 PNM native, 4 WBMP).
# Usage: fuzz/pnm_read_seeds.sh [OUTDIR] (default: fuzz/seeds/pnm_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin pnm_read_fuzz "${1:-}"
pbmmake -g 13 5 > a.pbm
pgmramp -diagonal 9 4 > b.pgm
ppmpat -gingham2 7 3 > c.ppm
pamdepth 65535 c.ppm > d.ppm
pamdepth 1023 b.pgm > e.pgm
pamdepth 65535 b.pgm > f.pgm
for f in a.pbm b.pgm c.ppm e.pgm; do pnmtoplainpnm $f > plain-$f; done
printf 'P5\n# a comment\n#\tanother \r3 2\n100\n\001\002\003\144\145\377' > g.pgm
printf 'P1 4 2 0101\r\n1 0#x\n1 1' > h.pbm
pbmmake -g 300 3 | pbmtowbmp > i.wbmp
pbmmake -b 8 2 | pbmtowbmp > j.wbmp
for f in *.pbm *.pgm *.ppm; do
  { printf '\000'; cat $f; } > "$out/$f"
  { printf '\002'; cat $f; } > "$out/native-$f"
done
for f in *.wbmp; do { printf '\004'; cat $f; } > "$out/$f"; done
