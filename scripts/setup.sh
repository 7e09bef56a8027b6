#!/usr/bin/env bash
# Installs what building, testing and packaging ravelcam needs, when it is
# missing; packages named as arguments as well.
set -euo pipefail

# dpkg-dev: cpack reads the libraries the .deb depends on with dpkg-shlibdeps.
packages=(cmake make g++ pkg-config qt6-base-dev libgtest-dev libtiff-dev libcfitsio-dev libdragonbox-dev libhdf5-dev zlib1g-dev dpkg-dev)
missing=()
for p in "${packages[@]}" "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
