#!/usr/bin/env bash
# qvtool side by side with tiffcp, vips, ImageMagick and Pillow on the same work, timed in one
# hyperfine run, then the peak memory of qvtool on a long document.
#
#   bench/compare.sh [PAGES]         PAGES per input document (default 5)
#
# Environment: QVTOOL (default: build/tools/qvtool/qvtool, the release build; not a sanitizer one),
# RUNS (hyperfine runs per command, default 3), BIG_PAGES (pages of the memory document,
# default 100; 0 skips it), WORK (scratch folder, default a new one under /tmp, removed at
# the end unless KEEP=1).
#
# Inputs: an A4 300 dpi RGB photo-like page (ImageMagick plasma), in four variants so pages
# differ, joined by tiffcp into PAGES-page TIFFs: uncompressed, PackBits, Deflate and JPEG.
# Work compared, on every input:
#   pages   every page decoded and written out raw (qvtool pages; tiffcp/vips to an
#           uncompressed TIFF, convert to PAM files, Pillow to PPM files)
#   convert page 1 decoded and re-encoded as an uncompressed TIFF
#   stream  the window's Load + Stream (qvtool stream) against reading every page and writing
#           a JPEG-compressed TIFF at quality 80 (tiffcp -c jpeg:80, vips, convert, Pillow)
# Ratios are qvtool's time / the peer's time, from wall time and from CPU time (user + system;
# on a shared machine the CPU ratio is the one to read).
set -euo pipefail

PAGES=${1:-5}
RUNS=${RUNS:-3}
BIG_PAGES=${BIG_PAGES:-100}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
CONVERT=/usr/bin/convert

die() { echo "compare.sh: $*" >&2; exit 1; }

QVTOOL=${QVTOOL:-$ROOT/build/tools/qvtool/qvtool}
[[ -x $QVTOOL ]] || die "no $QVTOOL: build a release (scripts/build.sh release) or set QVTOOL"
for tool in hyperfine tiffcp tiffinfo vips; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: hyperfine, libtiff-tools, libvips-tools)"
done
[[ -x $CONVERT ]] || die "$CONVERT is missing (Debian: imagemagick)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian: time)"
$PY -c 'import PIL' 2>/dev/null || die "Pillow is missing for $PY (Debian: python3-pil)"
[[ $PAGES =~ ^[1-9][0-9]*$ ]] || die "PAGES must be a positive number"

if [[ -z ${WORK:-} ]]; then
  WORK=$(mktemp -d /tmp/qvcompare-XXXXXX)
  [[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
cd "$WORK"

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "qvtool: $QVTOOL"
echo "machine: $(nproc) cores, load average before: $(loadavg)"

# ---------------------------------------------------------------------------------------
# inputs

# Joins the four page variants round-robin into an n-page TIFF with tiffcp's compression c.
make_doc() {
  local n=$1 c=$2 out=$3 list=() i
  for ((i = 0; i < n; ++i)); do list+=("v$((i % 4)).tif"); done
  tiffcp -c "$c" "${list[@]}" "$out"
}

echo "making inputs in $WORK ..."
# One thread keeps ImageMagick from spinning against the other work on a busy machine.
# Debian's ImageMagick policy caps its pixel cache at 1 GiB of disk, which a document of more
# than about 12 A4 pages exceeds: its commands are then dropped (and said so) below.
$CONVERT -limit thread 1 -size 2480x3508 -seed 7 plasma:fractal -blur 0x1 -depth 8 -type TrueColor \
  -density 300 -units PixelsPerInch -compress none v0.tif
$CONVERT -limit thread 1 v0.tif -flop -compress none v1.tif
$CONVERT -limit thread 1 v0.tif -flip -compress none v2.tif
$CONVERT -limit thread 1 v0.tif -rotate 180 -compress none v3.tif
declare -A DOC=([none]=none.tif [packbits]=packbits.tif [deflate]=deflate.tif [jpeg]=jpeg.tif)
make_doc "$PAGES" none none.tif
make_doc "$PAGES" packbits packbits.tif
make_doc "$PAGES" zip deflate.tif
make_doc "$PAGES" jpeg:90 jpeg.tif
for c in none packbits deflate jpeg; do
  n=$(tiffinfo "${DOC[$c]}" 2>/dev/null | grep -c 'TIFF Directory')
  [[ $n == "$PAGES" ]] || die "${DOC[$c]} has $n pages, not $PAGES"
done

# ---------------------------------------------------------------------------------------
# the timed commands: name|command; qvtool's are named qvtool/<work>/<input>

PILLOW_PAGES='import sys
from PIL import Image
im = Image.open(sys.argv[1])
for i in range(im.n_frames):
    im.seek(i)
    im.convert("RGB").save("%s/page-%04d.ppm" % (sys.argv[2], i))'
PILLOW_ONE='import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.seek(0)
im.save(sys.argv[2], compression=None)'
PILLOW_JPEG='import sys
from PIL import Image
im = Image.open(sys.argv[1])
frames = []
for i in range(im.n_frames):
    im.seek(i)
    frames.append(im.convert("RGB"))
frames[0].save(sys.argv[2], save_all=True, append_images=frames[1:], compression="jpeg", quality=80)'
printf '%s\n' "$PILLOW_PAGES" > pillow_pages.py
printf '%s\n' "$PILLOW_ONE" > pillow_one.py
printf '%s\n' "$PILLOW_JPEG" > pillow_jpeg.py

NAMES=()
CMDS=()
add() { NAMES+=("$1"); CMDS+=("$2"); }
for c in none packbits deflate jpeg; do
  in=${DOC[$c]}
  mkdir -p "out-qv-$c" "out-im-$c" "out-pil-$c"
  add "qvtool/pages/$c" "$QVTOOL pages $in out-qv-$c"
  add "tiffcp/pages/$c" "tiffcp -c none $in out-tiffcp-$c.tif"
  add "vips/pages/$c" "vips copy '$in[n=-1]' out-vips-$c.tif"
  add "convert/pages/$c" "$CONVERT -limit thread 1 $in out-im-$c/page-%04d.pam"
  add "pillow/pages/$c" "$PY pillow_pages.py $in out-pil-$c"

  add "qvtool/convert/$c" "$QVTOOL convert $in one-qv-$c.tif --page 0 --compression none"
  add "tiffcp/convert/$c" "tiffcp -c none $in,0 one-tiffcp-$c.tif"
  add "vips/convert/$c" "vips copy '$in[page=0]' one-vips-$c.tif"
  add "convert/convert/$c" "$CONVERT -limit thread 1 '$in[0]' -compress none one-im-$c.tif"
  add "pillow/convert/$c" "$PY pillow_one.py $in one-pil-$c.tif"

  add "qvtool/stream/$c" "$QVTOOL stream $in"
  add "tiffcp/stream/$c" "tiffcp -c jpeg:80 $in jpeg-tiffcp-$c.tif"
  add "vips/stream/$c" "vips copy '$in[n=-1]' 'jpeg-vips-$c.tif[compression=jpeg,Q=80]'"
  add "convert/stream/$c" "$CONVERT -limit thread 1 $in -compress JPEG -quality 80 jpeg-im-$c.tif"
  add "pillow/stream/$c" "$PY pillow_jpeg.py $in jpeg-pil-$c.tif"
done

# One untimed pass: a command that fails here is dropped (and said so) rather than
# stopping the whole run; it also warms the page cache.
HF_ARGS=()
for i in "${!CMDS[@]}"; do
  if bash -c "${CMDS[$i]}" >/dev/null 2>"smoke.err"; then
    HF_ARGS+=(-n "${NAMES[$i]}" "${CMDS[$i]}")
  else
    echo "dropped ${NAMES[$i]}: $(head -c 300 smoke.err | tr '\n' ' ')" >&2
  fi
done

echo "timing $((${#HF_ARGS[@]} / 3)) commands, $RUNS runs each ..."
LOAD_BEFORE=$(loadavg)
hyperfine --style basic --runs "$RUNS" --export-json times.json "${HF_ARGS[@]}" >hyperfine.log
LOAD_AFTER=$(loadavg)

$PY - times.json <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
def cpu(r):
    return r["user"] + r["system"]
print()
print("%-8s %-9s %-8s %10s %10s %10s %10s" % ("work", "input", "peer", "qv s", "peer s", "wall x", "cpu x"))
for name, qv in results.items():
    tool, work, inp = name.split("/")
    if tool != "qvtool":
        continue
    for peer in ("tiffcp", "vips", "convert", "pillow"):
        p = results.get("%s/%s/%s" % (peer, work, inp))
        if not p:
            continue
        print("%-8s %-9s %-8s %10.3f %10.3f %10.2f %10.2f" % (
            work, inp, peer, qv["mean"], p["mean"], qv["mean"] / p["mean"], cpu(qv) / cpu(p)))
EOF
echo "(x = qvtool time / peer time; qv s and peer s are mean wall seconds)"
echo "load average while timing: before $LOAD_BEFORE, after $LOAD_AFTER"

# ---------------------------------------------------------------------------------------
# peak memory on a long document

if [[ $BIG_PAGES -gt 0 ]]; then
  rm -rf out-* one-* jpeg-*
  echo
  echo "peak memory, $BIG_PAGES-page uncompressed document ..."
  make_doc "$BIG_PAGES" none big.tif
  # Maximum resident set size, in MB.
  peak() {
    /usr/bin/time -v "$@" >/dev/null 2>peak.log || { echo "failed: $* ($(tail -n 3 peak.log | tr '\n' ' '))" >&2; return 0; }
    awk -F: '/Maximum resident set size/ { printf "%.0f MB", $2 / 1024 }' peak.log
  }
  page_mb=$((2480 * 3508 * 3 / 1048576))
  echo "  one page: $page_mb MB of pixels; file: $(($(stat -c %s big.tif) / 1048576)) MB"
  echo "  qvtool stream: $(peak "$QVTOOL" stream big.tif)"
  mkdir -p out-big
  echo "  qvtool pages (the Load, then every page written): $(peak "$QVTOOL" pages big.tif out-big)"
  rm -rf out-big big.tif
  echo "  load average after: $(loadavg)"
fi
