#!/usr/bin/env bash
# Compares extract_mod_zip with `unzip -o -q` on a large Deflate mod zip
# (thousands of entries, a few hundred MB), each as a whole process into a
# fresh folder, and shows that peak memory does not grow with entry size.
# Not part of CI. Usage: bash bench/extract_bench.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
build=build-bench
work="$build/extract-bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMM_WINDOW=OFF >/dev/null
cmake --build "$build" --target extract_bench >/dev/null
mkdir -p "$work"

# many.zip: 4,000 entries of 8-120 KB plus a few of a few MB (~300 MB).
# big.zip: the same small entries plus one 256 MB entry.
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(42)
words = [os.urandom(rng.randint(3, 12)).hex().encode() for _ in range(4000)]
def blob(size):
    parts, n = [], 0
    while n < size:
        w = rng.choice(words) if rng.random() < 0.8 else os.urandom(16)
        parts.append(w); n += len(w)
    return b"".join(parts)[:size]
pool = blob(8 << 20)
def data(size):
    start = rng.randrange(0, len(pool) - size) if size < len(pool) else 0
    out = pool[start:start + size]
    while len(out) < size:
        out += pool[:size - len(out)]
    return out
def make(name, big):
    path = os.path.join(work, name)
    if os.path.exists(path): return
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(4000):
            z.writestr("BenchMod/part%02d/file%05d.dat" % (i % 40, i), data(rng.randint(8 << 10, 120 << 10)))
        for i in range(20):
            z.writestr("BenchMod/assets/blob%02d.bin" % i, data(4 << 20))
        if big:
            z.writestr("BenchMod/assets/huge.bin", data(256 << 20))
    os.rename(path + ".tmp", path)
make("many.zip", False)
make("big.zip", True)
PY

now() { date +%s.%N; }
best_of() {  # best wall time of `runs` runs of "$@" into a fresh folder
  local best=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out" && sync
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    local t; t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}

for zip in many big; do
  z="$work/$zip.zip"
  size=$(du -m "$z" | cut -f1)
  ours=$(best_of "$build/extract_bench" "$z" "$work/out")
  theirs=$(best_of unzip -o -q "$z" -d "$work/out")
  rm -rf "$work/out" && mkdir -p "$work/out"
  rss_ours=$(/usr/bin/time -f %M "$build/extract_bench" "$z" "$work/out" 2>&1 >/dev/null | tail -n1)
  rm -rf "$work/out" && mkdir -p "$work/out"
  rss_unzip=$(/usr/bin/time -f %M unzip -o -q "$z" -d "$work/out" 2>&1 >/dev/null | tail -n1)
  printf '%s.zip (%s MB): extract_mod_zip %.3fs, unzip %.3fs, ratio %.2f; peak RSS %s KiB vs unzip %s KiB\n' \
    "$zip" "$size" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$rss_ours" "$rss_unzip"
done
rm -rf "$work/out"
