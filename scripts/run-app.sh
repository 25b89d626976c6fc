#!/usr/bin/env bash
# Sets up a fresh machine, builds and starts the desktop tool (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
if [ ! -x build/app/quarvel-app ]; then
  echo "quarvel-app was not built (Qt 6 missing?)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/app/quarvel-app "$@"
fi
exec build/app/quarvel-app "$@"
