#!/usr/bin/env bash
# qvtool's PNM and TGA work side by side with netpbm, ImageMagick and Pillow on the same
# files, timed by hyperfine; prints qvtool's time over each peer's (wall and CPU, user +
# system; on a shared machine read the CPU ratio).
#
#   bench/pnm_tga_compare.sh
#
# Environment: QVTOOL (default: build/tools/qvtool/qvtool, a release build), RUNS (hyperfine
# runs per command, default 5), WORK (scratch folder, default a new one under /tmp, removed
# at the end unless KEEP=1).
#
# Input: an A4 300 dpi RGB photo-like page (ImageMagick plasma) as a raw PPM, and the same
# page as a run-length encoded TGA. Work compared:
#   ppm-ppm   read the PPM, write a PPM
#   ppm-tga   read the PPM, write a run-length encoded 24-bit TGA
#   tga-ppm   read the TGA, write a PPM
set -euo pipefail

RUNS=${RUNS:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
CONVERT=/usr/bin/convert
die() { echo "pnm_tga_compare.sh: $*" >&2; exit 1; }

QVTOOL=${QVTOOL:-$ROOT/build/tools/qvtool/qvtool}
[[ -x $QVTOOL ]] || die "no $QVTOOL: build a release (scripts/build.sh release) or set QVTOOL"
for tool in hyperfine pamtopnm pamtotga tgatoppm; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: hyperfine, netpbm)"
done
[[ -x $CONVERT ]] || die "$CONVERT is missing (Debian: imagemagick)"
$PY -c 'import PIL' 2>/dev/null || die "Pillow is missing for $PY (Debian: python3-pil)"

if [[ -z ${WORK:-} ]]; then
  WORK=$(mktemp -d /tmp/qvpnmtga-XXXXXX)
  [[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$WORK"' EXIT
fi
cd "$WORK"
echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
$CONVERT -limit thread 1 -size 2480x3508 -seed 7 plasma:fractal -blur 0x1 -depth 8 page.ppm
pamtotga page.ppm > page.tga

pil() { echo "$PY -c \"from PIL import Image; $1\""; }
# name, then pairs of label and command; the first command is qvtool's.
compare() {
  local name=$1
  shift
  local args=()
  while [[ $# -gt 0 ]]; do
    args+=(-n "$1" "$2")
    shift 2
  done
  hyperfine -N --style none --warmup 1 --runs "$RUNS" --export-json "$name.json" "${args[@]}" >/dev/null 2>&1 ||
    hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$name.json" "${args[@]}" >/dev/null
  $PY - "$name" "$name.json" <<'PYEOF'
import json, sys
name, path = sys.argv[1], sys.argv[2]
results = json.load(open(path))["results"]
ours = results[0]
cpu = lambda r: r["user"] + r["system"]
for peer in results[1:]:
    print(f"{name:8} vs {peer['command']:10}  wall {ours['mean'] / peer['mean']:5.2f}  cpu {cpu(ours) / cpu(peer):5.2f}"
          f"   ({ours['mean'] * 1000:.0f} ms / {peer['mean'] * 1000:.0f} ms)")
PYEOF
}

compare ppm-ppm \
  qvtool "$QVTOOL convert page.ppm q.ppm" \
  netpbm "sh -c 'pamtopnm page.ppm > n.ppm'" \
  convert "$CONVERT page.ppm c.ppm" \
  pillow "$(pil "Image.open('page.ppm').save('p.ppm')")"
compare ppm-tga \
  qvtool "$QVTOOL convert page.ppm q.tga" \
  netpbm "sh -c 'pamtotga page.ppm > n.tga'" \
  convert "$CONVERT page.ppm -compress RLE c.tga" \
  pillow "$(pil "Image.open('page.ppm').save('p.tga', rle=True)")"
compare tga-ppm \
  qvtool "$QVTOOL convert page.tga q2.ppm" \
  netpbm "sh -c 'tgatoppm page.tga > n2.ppm'" \
  convert "$CONVERT page.tga c2.ppm" \
  pillow "$(pil "Image.open('page.tga').save('p2.ppm')")"
