#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds: the first argument, else QMM_FUZZ_SECONDS, else 20. 0 skips
# fuzzing (nothing is built). Any crash, leak or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${QMM_FUZZ_SECONDS:-20}}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: the number of seconds must be a whole number, not '$seconds'" >&2
  exit 2
fi
if ((10#$seconds == 0)); then
  echo "fuzz: skipped (0 seconds)"
  exit 0
fi
# clang 16 with libc++: clang cannot compile libstdc++ 12's <expected>, and
# libFuzzer's own runtime is built against libstdc++, hence that library too.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DCMAKE_CXX_STANDARD_LIBRARIES=-l:libstdc++.so.6 \
  -DQMM_FUZZ=ON -DQMM_WINDOW=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets
shopt -s nullglob
for target in build-fuzz/fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=0 "$corpus" "${seeds[@]}" >"build-fuzz/fuzz/$name.log" 2>&1 || {
      tail -n 60 "build-fuzz/fuzz/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  grep -E '^Done|#[0-9]+.*DONE' "build-fuzz/fuzz/$name.log" | tail -n 1 || true
done
echo "fuzz: all targets clean"
