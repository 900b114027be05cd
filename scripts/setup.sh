#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, so a second run is quick.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev googletest
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  xvfb xauth unzip zip p7zip-full
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
