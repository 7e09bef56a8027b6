#!/usr/bin/env bash
# Installs what building and testing ravelcam needs, when it is missing.
set -euo pipefail

packages=(cmake make g++ pkg-config qt6-base-dev libgtest-dev libtiff-dev libcfitsio-dev)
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
