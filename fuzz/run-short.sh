#!/usr/bin/env bash
# The short fuzz pass CI runs: builds the libFuzzer targets (clang, ASan + UBSan) and runs
# each for a fixed number of executions from its seeds, about a minute of CPU each (the
# counts below follow each target's speed), as many at once as there are cores. Any finding
# fails the pass.
# Longer runs: QV_FUZZ_SECONDS=3600 fuzz/run-short.sh (time instead of counts), or run one
# target by hand: build-fuzz/fuzz/<target> -rss_limit_mb=2048 fuzz/seeds/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-}
runs_for() {
  case "$1" in
    icc_profile_fuzz) echo 4000 ;;
    gif_read_fuzz) echo 30000 ;;
    tiff_ccitt_fuzz) echo 3000 ;;
    pixel_convert_fuzz) echo 15000 ;;
    tga_read_fuzz) echo 90000 ;;
    tiff_lzw_fuzz) echo 40000 ;;
    mio_load_fuzz) echo 60000 ;;
    params_text_fuzz) echo 110000 ;;
    jpeg_read_fuzz | pixel_store_snapshot_fuzz) echo 180000 ;;
    tiff_read_fuzz) echo 220000 ;;
    tiff_handler_fuzz) echo 200000 ;;
    exif_buffer_fuzz) echo 25000 ;;
    makernote_fuzz) echo 300000 ;;
    pnm_read_fuzz) echo 200000 ;;
    tiff_insert_fuzz | tiff_detect_fuzz | load_stream_fuzz) echo 300000 ;;
    detect_fuzz) echo 400000 ;;
    bmp_read_fuzz) echo 90000 ;;
    ico_read_fuzz) echo 130000 ;;
    png_read_fuzz) echo 300000 ;;
    buffered_stream_fuzz) echo 750000 ;;
    xmp_packet_fuzz) echo 900000 ;;
    pcx_read_fuzz) echo 330000 ;;
    dcx_read_fuzz) echo 160000 ;;
    list_read_fuzz) echo 10000 ;;
    wang_annot_fuzz) echo 300000 ;;
    jpeg_markers_fuzz) echo 80000 ;;
    iptc_fuzz) echo 400000 ;;
    *) echo 100000 ;;
  esac
}
scripts/build.sh fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for seeder in fuzz/*_seeds.sh; do
  [ -e "$seeder" ] || continue
  name=$(basename "$seeder" _seeds.sh)
  mkdir -p "$work/seeds/${name}_fuzz"
  "$seeder" "$work/seeds/${name}_fuzz" >/dev/null 2>&1 || echo "seed script $seeder failed; fuzzing without it" >&2
done
# One target; prints its result and fails on a finding.
run_target() {
  local bin=$1 name corpus dirs budget t0
  name=$(basename "$bin")
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  [ -d "$work/seeds/$name" ] && dirs+=("$work/seeds/$name")
  if [ -n "$seconds" ]; then
    budget=(-max_total_time="$seconds")
  else
    # The time cap only guards CI against a very slow machine; the count is the measure.
    budget=(-runs="$(runs_for "$name")" -max_total_time=240)
  fi
  t0=$SECONDS
  if ! "$bin" "${budget[@]}" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$work/$name-" "${dirs[@]}" > "$work/$name.log" 2>&1; then
    { echo "FINDING in $name:"; tail -40 "$work/$name.log"; } >&2
    return 1
  fi
  echo "== $name: $(grep -E 'stat::number_of_executed_units' "$work/$name.log" | grep -oE '[0-9]+$') runs in $((SECONDS - t0)) s"
}
# As many targets at once as there are cores.
jobs=$(nproc)
status=0
running=0
started=()
# The slowest targets start first, so they run beside the quick ones instead of after them.
slow_first=(build-fuzz/fuzz/pixel_convert_fuzz build-fuzz/fuzz/icc_profile_fuzz)
for bin in "${slow_first[@]}" build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  case " ${started[*]-} " in *" $bin "*) continue ;; esac
  started+=("$bin")
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
