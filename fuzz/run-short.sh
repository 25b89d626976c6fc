#!/usr/bin/env bash
# The short fuzz pass CI runs: builds the libFuzzer targets (clang, ASan + UBSan) and runs
# each for a fixed number of seconds from its seeds. Any finding fails the pass.
# Longer runs: QV_FUZZ_SECONDS=3600 fuzz/run-short.sh, or run one target by hand:
#   build-fuzz/fuzz/<target> -rss_limit_mb=2048 fuzz/seeds/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-20}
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
  echo "== $name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$work/" "${dirs[@]}" > "$work/$name.log" 2>&1; then
    echo "FINDING in $name:" >&2
    tail -40 "$work/$name.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work/$name.log" || true
  fi
done
exit $status
