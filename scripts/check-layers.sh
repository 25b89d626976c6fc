#!/usr/bin/env bash
# Layers: platform < image < io < formats < app/tools. A file may include its own layer and
# the ones below; an include of a higher layer fails the check (file:line and the include),
# unless it is one of the exceptions below.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {
  case "$1" in
    platform/*) echo 0 ;;
    image/*) echo 1 ;;
    io/*) echo 2 ;;
    formats/*) echo 3 ;;
    app/* | tools/*) echo 4 ;;
    *) echo -1 ;;
  esac
}

# Allowed: "file pattern|included pattern|reason" (shell globs).
exceptions=(
  "image/*_io.cpp|io/*|the image list, grid and bitmap load and save through the single-image controller"
)

allowed() {
  local file=$1 inc=$2 entry filePat incPat
  for entry in "${exceptions[@]}"; do
    IFS='|' read -r filePat incPat _ <<<"$entry"
    # shellcheck disable=SC2053
    [[ $file == $filePat && $inc == $incPat ]] && return 0
  done
  return 1
}

failures=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  own=$(layer_of "$file")
  while IFS=: read -r line inc; do
    target=$(layer_of "$inc")
    if ((target > own)) && ! allowed "$file" "$inc"; then
      echo "$file:$line: includes \"$inc\" (a higher layer)"
      failures=$((failures + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(git ls-files --cached --others --exclude-standard -- 'platform/*' 'image/*' 'io/*' 'formats/*' |
  grep -E '\.(h|hpp|c|cc|cpp)$')

if ((failures > 0)); then
  echo "check-layers: $failures include(s) of a higher layer" >&2
  exit 1
fi
echo "check-layers: no include of a higher layer"
