#!/usr/bin/env bash
# Runs the window, application and page tests (CTest labels window, app and
# page) the given number of times in a row, default 10, while a load of its
# own keeps every core busy: they must hold on a busy machine. Not part of CI.
# Builds first; stops at the first run with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"
if ! [[ "$runs" =~ ^[0-9]+$ ]] || ((10#$runs == 0)); then
  echo "stress: the number of runs must be a whole number above 0, not '$runs'" >&2
  exit 2
fi
runs=$((10#$runs))
bash scripts/build.sh >/dev/null

cores=$(nproc)
load=()
stop_load() {
  ((${#load[@]})) || return 0
  kill "${load[@]}" 2>/dev/null || true
  wait "${load[@]}" 2>/dev/null || true
  load=()
}
trap stop_load EXIT
for ((i = 0; i < cores; i++)); do
  bash -c 'while :; do :; done' &
  load+=($!)
done
echo "stress: $runs runs, $cores busy loops beside the tests"

for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  if ctest --test-dir build --output-on-failure -j "$cores" -L '^(window|app|page)$' \
       >"build/stress-run.log" 2>&1; then
    echo "stress: run $run of $runs passed ($((SECONDS - started)) s, $(grep -o 'out of [0-9]*' build/stress-run.log | sed 's/out of //') tests)"
  else
    tail -n 80 build/stress-run.log
    echo "stress: run $run of $runs FAILED (log: build/stress-run.log)"
    exit 1
  fi
done
echo "stress: all $runs runs passed"
