#!/usr/bin/env bash
# Seeds for detect_fuzz: one small file per format, written by ImageMagick, libtiff's tools
# and exiftool.  Usage: fuzz/detect_seeds.sh OUTDIR
set -euo pipefail
out=${1:?usage: detect_seeds.sh OUTDIR}
mkdir -p "$out"
convert=/usr/bin/convert
for item in tif:a.tif TIFF64:b.tif gif:c.gif jpg:d.jpg pcx:e.pcx bmp:f.bmp ico:g.ico cur:h.cur png:i.png \
            tga:j.tga ppm:k.ppm pgm:l.pgm pbm:m.pbm dcx:n.dcx jp2:o.jp2 j2k:p.j2k psd:q.psd wbmp:r.wbmp; do
  "$convert" -size 8x8 xc:red "${item%%:*}:$out/${item#*:}" 2>/dev/null || echo "skipped ${item#*:}" >&2
done
"$convert" -size 8x8 xc:red xc:green xc:blue "$out/three.tif"
tiffcp -B "$out/a.tif" "$out/s.tif"
cp "$out/a.tif" "$out/t.dng" && exiftool -q -overwrite_original -DNGVersion=1.4.0.0 "$out/t.dng"
