#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the desktop tool and the interop
# checks need. Non-interactive and idempotent; run as root (or with sudo available).
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev liblcms2-dev
  qt6-base-dev libgl-dev libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev
  libtiff-tools imagemagick python3-pil libimage-exiftool-perl libjpeg-turbo-progs
  netpbm pngcheck libvips-tools xvfb xauth hyperfine time file giflib-tools
  fonts-dejavu-core dpkg-dev desktop-file-utils groff-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
