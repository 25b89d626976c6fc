#!/bin/sh
# Seeds for gif_read_fuzz: small GIFs made by ImageMagick (still, interlaced, transparent,
# an animation with every disposal, local tables, frames smaller than the screen), each
# behind the target's flags and frame-index bytes.
# Usage: fuzz/gif_read_seeds.sh [OUTDIR] (default: fuzz/seeds/gif_read_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/seeds_common.sh"
seeds_begin gif_read_fuzz "${1:-}"
/usr/bin/convert -size 9x7 plasma:fractal -seed 5 -colors 16 still.gif
/usr/bin/convert -size 9x7 plasma:fractal -seed 6 -interlace GIF interlaced.gif
/usr/bin/convert -size 8x8 xc:none -fill red -draw 'rectangle 1,1 4,4' transparent.gif
/usr/bin/convert -size 6x5 xc:black -fill white -draw 'point 2,2' bw.gif
/usr/bin/convert -dispose none -delay 5 -size 12x10 xc:blue \
  -dispose background -delay 10 \( -size 4x4 xc:red -repage +2+2 \) \
  -dispose previous -delay 0 \( -size 5x3 xc:none -fill lime -draw 'point 1,1' -repage +6+5 \) \
  -dispose none \( -size 3x3 plasma:fractal -seed 2 -repage +8+1 \) -loop 0 anim.gif
for f in *.gif; do
  for opt in 0 1 2 4 8 32; do
    printf "\\$(printf '%03o' "$opt")\\001" > "$out/${f%.gif}-$opt"
    cat "$f" >> "$out/${f%.gif}-$opt"
  done
done
