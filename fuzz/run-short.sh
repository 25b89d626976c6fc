#!/usr/bin/env bash
# The short fuzz pass CI runs: builds the libFuzzer targets (clang, ASan + UBSan) and runs
# each for a fixed number of executions from its seeds, about a minute each on an idle
# 2-core machine (the counts below follow each target's speed). Any finding fails the pass.
# Longer runs: QV_FUZZ_SECONDS=3600 fuzz/run-short.sh (time instead of counts), or run one
# target by hand: build-fuzz/fuzz/<target> -rss_limit_mb=2048 fuzz/seeds/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-}
runs_for() {
  case "$1" in
    icc_profile_fuzz) echo 600 ;;
    pixel_convert_fuzz) echo 15000 ;;
    tiff_read_fuzz | mio_load_fuzz | params_text_fuzz) echo 40000 ;;
    detect_fuzz | pixel_store_snapshot_fuzz) echo 80000 ;;
    jpeg_read_fuzz | load_stream_fuzz | tiff_detect_fuzz) echo 120000 ;;
    tiff_insert_fuzz) echo 250000 ;;
    buffered_stream_fuzz | xmp_packet_fuzz) echo 400000 ;;
    *) echo 30000 ;;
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
status=0
for bin in build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  [ -d "$work/seeds/$name" ] && dirs+=("$work/seeds/$name")
  if [ -n "$seconds" ]; then
    budget=(-max_total_time="$seconds")
    echo "== $name (${seconds}s)"
  else
    # The time cap only guards CI against a very slow machine; the count is the measure.
    budget=(-runs="$(runs_for "$name")" -max_total_time=240)
    echo "== $name ($(runs_for "$name") runs)"
  fi
  t0=$SECONDS
  if ! "$bin" "${budget[@]}" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$work/" "${dirs[@]}" > "$work/$name.log" 2>&1; then
    echo "FINDING in $name:" >&2
    tail -40 "$work/$name.log" >&2
    status=1
  else
    echo "$(grep -E 'stat::number_of_executed_units' "$work/$name.log" || true) in $((SECONDS - t0)) s"
  fi
done
exit $status
