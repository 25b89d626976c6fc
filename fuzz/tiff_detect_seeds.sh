#!/bin/sh
# Seeds for tiff_detect_fuzz: the files of tiff_read_seeds.sh behind option byte 0 (start
# at the beginning, absolute positions).
# Usage: fuzz/tiff_detect_seeds.sh [OUTDIR] (default: fuzz/seeds/tiff_detect_fuzz)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/tiff_read_seeds.sh" "${1:-$here/seeds/tiff_detect_fuzz}" 0
