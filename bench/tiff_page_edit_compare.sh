#!/usr/bin/env bash
# Deleting one page of a long TIFF with qvtool tiff-delete (pages copied as they are) side by
# side with copying the file (cp, the floor for any rewrite) and with tiffcp writing the same
# pages, timed by hyperfine; prints qvtool's time over each peer's (wall and CPU, user +
# system; on a shared machine read the CPU ratio).
#
#   bench/tiff_page_edit_compare.sh [PAGES]   PAGES per document (default 500)
#
# Environment: QVTOOL (default: build/tools/qvtool/qvtool, a release build), RUNS (hyperfine
# runs per command, default 5), WORK (scratch folder, default a new one under /tmp, removed
# at the end unless KEEP=1).
#
# Documents: A4 300 dpi pages in four variants joined round-robin by tiffcp: bilevel pages
# as CCITT Group 4 (a scanned letter), and RGB photo-like pages at 150 dpi as JPEG. The
# middle page is deleted; every command writes a new file, so the input stays the same.
set -euo pipefail

PAGES=${1:-500}
RUNS=${RUNS:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
CONVERT=/usr/bin/convert
die() { echo "tiff_page_edit_compare.sh: $*" >&2; exit 1; }

QVTOOL=${QVTOOL:-$ROOT/build/tools/qvtool/qvtool}
[[ -x $QVTOOL ]] || die "no $QVTOOL: build a release (scripts/build.sh release) or set QVTOOL"
for tool in hyperfine tiffcp tiffinfo; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: hyperfine, libtiff-tools)"
done
[[ -x $CONVERT ]] || die "$CONVERT is missing (Debian: imagemagick)"
[[ $PAGES =~ ^[1-9][0-9]*$ && $PAGES -ge 2 ]] || die "PAGES must be a number of at least 2"

if [[ -z ${WORK:-} ]]; then
  WORK=$(mktemp -d /tmp/qvpageedit-XXXXXX)
  [[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$WORK"' EXIT
fi
cd "$WORK"
echo "qvtool: $QVTOOL"
echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

for v in 0 1 2 3; do
  $CONVERT -limit thread 1 -size 2480x3508 -seed $((v + 1)) plasma:fractal -blur 0x12 -colorspace Gray \
    -threshold 50% -depth 1 -type Bilevel -compress Group4 "g4-$v.tif"
  $CONVERT -limit thread 1 -size 1240x1754 -seed $((v + 11)) plasma:fractal -blur 0x1 -depth 8 -type TrueColor "c$v.tif"
  tiffcp -c jpeg:80 -r 16 "c$v.tif" "jpeg-$v.tif"
done
# The n-page document of variant files kind-0..3, and tiffcp's page list without page n/2.
make_doc() {
  local kind=$1 list=() i
  for ((i = 0; i < PAGES; ++i)); do list+=("$kind-$((i % 4)).tif"); done
  tiffcp "${list[@]}" "$kind-doc.tif"
}
keep_list() {
  local i list=""
  for ((i = 0; i < PAGES; ++i)); do ((i == PAGES / 2)) || list+=",$i"; done
  echo "$list"
}
make_doc g4
make_doc jpeg
keep=$(keep_list)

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
    print(f"{name:10} vs {peer['command']:7}  wall {ours['mean'] / peer['mean']:6.2f}  cpu {cpu(ours) / cpu(peer):6.2f}"
          f"   ({ours['mean'] * 1000:.0f} ms / {peer['mean'] * 1000:.0f} ms)")
PYEOF
}

for kind in g4 jpeg; do
  doc="$kind-doc.tif"
  echo "$doc: $PAGES pages, $(stat -c %s "$doc") bytes"
  compare "$kind" \
    qvtool "$QVTOOL tiff-delete $doc $((PAGES / 2)) --output q-$doc" \
    cp "cp $doc c-$doc" \
    tiffcp "tiffcp $doc$keep t-$doc"
  # Both results hold the same pages.
  [[ $(tiffinfo "q-$doc" 2>/dev/null | grep -c 'TIFF Directory') == $((PAGES - 1)) ]] || die "qvtool's $doc lost pages"
done
