#!/usr/bin/env bash
# Compiles small snippets against the project's headers and checks which the
# compiler refuses: a dropped Result or Status must fail the build (warnings
# are errors, as in CI), one cast to void or looked at must not.
# Usage: compile_checks.sh CXX SOURCE_DIR
set -euo pipefail
cxx=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | compiles? | code after #include "common/result.h"
cases=(
  "dropped Status|no|Status f(); void g() { f(); }"
  "dropped Result|no|Result<int> f(); void g() { f(); }"
  "dropped Result with its own error kind|no|struct E {}; Result<int, E> f(); void g() { f(); }"
  "Status cast to void|yes|Status f(); void g() { (void)f(); }"
  "Result looked at|yes|Result<int> f(); int g() { auto r = f(); return r ? *r : 0; }"
  "Results compared|yes|bool g(const Result<int>& a, const Result<int>& b) { return a == b; }"
  "std::expected taken in|yes|Result<int> g(std::expected<int, std::string> e) { return e; }"
)

passed=0
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name want code <<<"$c"
  printf '#include "common/result.h"\n%s\n' "$code" >"$work/case.cc"
  if "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I"$src/src" "$work/case.cc" \
       >"$work/out.txt" 2>&1; then
    got=yes
  else
    got=no
  fi
  if [ "$got" = "$want" ] && { [ "$want" = yes ] || grep -q nodiscard "$work/out.txt"; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (compiles: $got, expected: $want)"
    cat "$work/out.txt"
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
