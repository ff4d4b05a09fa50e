#!/usr/bin/env bash
# Installs every Debian package the project needs, only those that are missing.
# Runs `apt-get update` only when a package cannot be found in the current lists.
#   install-deps.sh           what building, testing and the demo need
#   install-deps.sh --bench   what the benchmarks add (a second web server to compare against)
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config git
  juce-modules-source libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
  libxinerama-dev libxext-dev libxcursor-dev libasound2-dev libpng-dev libjpeg-dev
  libpoco-dev libboost-dev libboost-filesystem-dev libboost-system-dev
  libssl-dev openssl zlib1g-dev librapidxml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-apps x11-utils fonts-dejavu-core imagemagick
  e2fsprogs squashfs-tools dpkg-dev zip unzip pkexec
  curl procps xdg-utils file clang-format
)
if [ "${1:-}" = "--bench" ]; then
  PACKAGES=(nginx-light curl)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root (or install them yourself) and try again" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Refresh the lists only when one of the packages is unknown to them.
for p in "${missing[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1; then
    apt-get update -q
    break
  fi
done
echo "install-deps: installing ${missing[*]}"
apt-get install -y -q --no-install-recommends "${missing[@]}"
