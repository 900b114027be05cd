#!/usr/bin/env bash
# Fails when a C++ file of the project is not as clang-format makes it with
# the project's .clang-format, naming each such file.
#   tests/check_format.sh [clang-format] [source folder]
#   tests/check_format.sh --fix    formats them in place instead
set -euo pipefail
fix=false
if [ "${1:-}" = "--fix" ]; then
  fix=true
  shift
fi
tool="${1:-clang-format}"
root="${2:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
mapfile -t files < <(find src tools tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) | sort)
if "$fix"; then
  "$tool" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  printf '%s\n' "${bad[@]}"
  echo "${#bad[@]} files differ from clang-format's layout; bash tests/check_format.sh --fix formats them"
  exit 1
fi
echo "all ${#files[@]} C++ files as clang-format lays them out"
