#!/bin/sh
# Seeds for pcx_read_fuzz: small PCX files of every layout other programs write (ImageMagick,
# netpbm's ppmtopcx at 1, 4 planes, 8 and 24 bits), each behind an options byte 0.
# Usage: fuzz/pcx_read_seeds.sh [OUTDIR] (default: fuzz/seeds/pcx_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin pcx_read_fuzz "${1:-}"
random_ppm 7 9 5
c=/usr/bin/convert
$c s.ppm im24.pcx
$c s.ppm -colors 50 -type Palette im8.pcx
$c s.ppm -monochrome im1.pcx
ppmtopcx -24bit s.ppm > pm24.pcx 2>/dev/null
ppmtopcx -8bit s.ppm > pm8.pcx 2>/dev/null
$c s.ppm -colors 12 ppm:- | ppmtopcx -planes=4 > pm4p.pcx 2>/dev/null
$c s.ppm -colors 12 ppm:- | ppmtopcx -packed > pmpacked.pcx 2>/dev/null
for f in *.pcx; do
  [ -s "$f" ] || continue
  { printf '\000'; cat "$f"; } > "$out/$f"
done
