#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, so a second run is quick.
# Installing needs root or sudo; without either it prints the apt-get line to
# run as root and stops.
# With --test-tools it also fetches the page's test tools from the npm
# registry (test.sh); starting the program (start.sh) needs no npm.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev googletest
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev clang-format-14
  xvfb xauth unzip zip p7zip-full
  nodejs chromium openssl
)

test_tools=false
for arg in "$@"; do
  case "$arg" in
    --test-tools) test_tools=true ;;
    *) echo "setup: unknown argument '$arg' (only --test-tools)" >&2; exit 2 ;;
  esac
done

# The page's test tools (Playwright, TypeScript), as pinned by
# package-lock.json; fetched only with --test-tools while node_modules is
# missing.
node_packages() {
  local root
  "$test_tools" || return 0
  root="$(cd "$(dirname "$0")/.." && pwd)"
  if [ ! -d "$root/node_modules" ]; then
    command -v node >/dev/null 2>&1 || {
      echo "setup: node not found on PATH; the page's tests need it" >&2; exit 1; }
    echo "setup: installing the npm packages of package-lock.json"
    (cd "$root" && npm ci --no-audit --no-fund)
  fi
}

# npm: Debian's own package, unless the installed Node.js brings its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

((${#missing[@]})) || { node_packages; exit 0; }

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  {
    echo "setup: missing packages: ${missing[*]}"
    echo "setup: installing them needs root, and this user is not root and has no sudo."
    echo "setup: run this as root, then run this script again:"
    echo
    echo "    apt-get update && ${install[*]}"
    echo
  } >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${install[@]}" -qq
node_packages
