# Sourced by the benchmark scripts, from the source tree's top folder, once
# `runs` and `work` are set. Not run on its own.

# Builds the targets named, in $BUILD when given (else in a Release build-bench
# without the window), and sets `build` to that folder's full path. Then makes
# $work afresh (deleted on exit) with its own HOME and data folder.
bench_setup() {
  if [ -n "${BUILD:-}" ]; then
    build="$BUILD"
  else
    build=build-bench
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMM_WINDOW=OFF >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
  build="$(cd "$build" && pwd)"

  rm -rf "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/data"
  export HOME="$work/home" XDG_DATA_HOME="$work/data"
  # Installs refuse while a process named like the game runs: a scope of the
  # bench's own, so that the test programs' stand-in games do not count.
  export QMM_PROCESS_SCOPE="bench-$$"
}

# median seconds of each command of a hyperfine run, one per line
medians() { python3 -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
ms() { python3 -c 'import sys; print("%.1f ms" % (float(sys.argv[1]) * 1000))' "$1"; }
# hyperfine over the commands given ($runs runs, two warm-ups); their medians
hf() { hyperfine --style none --runs "$runs" --warmup 2 --export-json "$work/hf.json" "$@" >/dev/null; medians "$work/hf.json"; }
