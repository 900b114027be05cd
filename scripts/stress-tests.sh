#!/usr/bin/env bash
# Runs the window, application and page tests (CTest labels window, app and
# page) the given number of times in a row, default 10, while a load of its
# own keeps every core busy: they must hold on a busy machine. Not part of CI.
# Builds first; stops at the first run with a failure.
#
#   bash scripts/stress-tests.sh [RUNS] [--load FACTOR] [--writers N] [--jobs N]
#
#   --load FACTOR  busy loops per core beside the tests (default 1; 4 gives a
#                  load of about four times the cores)
#   --writers N    processes that keep writing 32 MiB files to the temporary
#                  folder, each flushed to disk, then deleted (default 0)
#   --jobs N       tests CTest runs at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/stress-tests.sh [RUNS] [--load FACTOR] [--writers N] [--jobs N]" >&2
  exit 2
}
# A whole number of at least `least`, as a plain decimal.
count() {
  local what="$1" value="$2" least="$3"
  if ! [[ "$value" =~ ^[0-9]+$ ]] || ((10#$value < least)); then
    echo "stress: $what must be a whole number of at least $least, not '$value'" >&2
    exit 2
  fi
  echo $((10#$value))
}

cores=$(nproc)
runs=10 factor=1 writers=0 jobs=$cores
runs_given=0
while (($#)); do
  case "$1" in
    --load | --writers | --jobs)
      (($# >= 2)) || usage
      case "$1" in
        --load) factor=$(count "the load factor" "$2" 1) ;;
        --writers) writers=$(count "the number of writers" "$2" 0) ;;
        --jobs) jobs=$(count "the number of jobs" "$2" 1) ;;
      esac
      shift 2
      ;;
    -*) usage ;;
    *)
      ((runs_given == 0)) || usage
      runs=$(count "the number of runs" "$1" 1)
      runs_given=1
      shift
      ;;
  esac
done
bash scripts/build.sh >/dev/null

# The load: busy loops, and writers each in a process group of its own, so
# that stopping one also stops the dd it has running.
load=()
writer_groups=()
scratch=""
stop_load() {
  local pid group
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for group in "${writer_groups[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  for pid in "${load[@]}" "${writer_groups[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=()
  writer_groups=()
  [[ -z "$scratch" ]] || rm -rf "$scratch"
  scratch=""
  return 0
}
trap stop_load EXIT
for ((i = 0; i < cores * factor; i++)); do
  bash -c 'while :; do :; done' &
  load+=($!)
done
if ((writers)); then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qmm-stress-XXXXXX")
  for ((i = 0; i < writers; i++)); do
    setsid bash -c 'while :; do
        dd if=/dev/zero of="$0" bs=1M count=32 conv=fsync status=none || true
        rm -f "$0"
      done' "$scratch/writer-$i" &
    writer_groups+=($!)
  done
fi
echo "stress: $runs runs of ctest -j $jobs, beside $((cores * factor)) busy loops ($factor a core," \
  "$cores cores) and $writers writers"

for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  if ctest --test-dir build --output-on-failure -j "$jobs" -L '^(window|app|page)$' \
       >"build/stress-run.log" 2>&1; then
    echo "stress: run $run of $runs passed ($((SECONDS - started)) s, $(grep -o 'out of [0-9]*' build/stress-run.log | sed 's/out of //') tests)"
  else
    tail -n 80 build/stress-run.log
    echo "stress: run $run of $runs FAILED (log: build/stress-run.log)"
    exit 1
  fi
done
echo "stress: all $runs runs passed"
