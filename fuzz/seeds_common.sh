# Sourced by the fuzz/*_seeds.sh scripts.

# seeds_begin NAME [OUTDIR]: the seeds go to OUTDIR (default fuzz/seeds/NAME), made absolute
# as $out; the script then works in a scratch folder, removed when it exits.
seeds_begin() {
  out=${2:-$here/seeds/$1}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
}

# random_ppm SEED WIDTH HEIGHT: s.ppm, a raw PPM of random pixels that is the same for the
# same SEED, so the seeds made from it do not change from run to run.
random_ppm() {
  /usr/bin/python3 -c "
import random
random.seed($1)
open('s.ppm', 'wb').write(b'P6 $2 $3 255\n' + bytes(random.randrange(256) for _ in range($2 * $3 * 3)))
"
}
