#!/usr/bin/env bash
# Compares extract_mod_zip with `unzip -o -q` on a large Deflate mod zip
# (thousands of entries, a few hundred MB), each as a whole process into a
# fresh folder, and shows that peak memory does not grow with entry size.
# Then compares it with `7z x` on one zip per method, Stored, zstd and bzip2
# (made by method_zips.py: 20,000 files under 2 KB and four of 25 MB), and on
# one 60 MB text entry that 7z stored with Deflate64 (hyperfine medians when
# it is installed, else the best of the runs).
# Not part of CI. Usage: bash bench/extract_bench.sh [runs] [methods|deflate64]
# (with "methods" or "deflate64", only those rows). QMM_BENCH_BUILD names the
# build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
only="${2:-}"
build="${QMM_BENCH_BUILD:-build-bench}"
work="$build/extract-bench"
bench="$build/bench/extract_bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMM_WINDOW=OFF >/dev/null
cmake --build "$build" --target extract_bench >/dev/null
mkdir -p "$work"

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

if [ -z "$only" ]; then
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

for zip in many big; do
  z="$work/$zip.zip"
  size=$(du -m "$z" | cut -f1)
  ours=$(best_of "$bench" "$z" "$work/out")
  theirs=$(best_of unzip -o -q "$z" -d "$work/out")
  rm -rf "$work/out" && mkdir -p "$work/out"
  rss_ours=$(/usr/bin/time -f %M "$bench" "$z" "$work/out" 2>&1 >/dev/null | tail -n1)
  rm -rf "$work/out" && mkdir -p "$work/out"
  rss_unzip=$(/usr/bin/time -f %M unzip -o -q "$z" -d "$work/out" 2>&1 >/dev/null | tail -n1)
  printf '%s.zip (%s MB): extract_mod_zip %.3fs, unzip %.3fs, ratio %.2f; peak RSS %s KiB vs unzip %s KiB\n' \
    "$zip" "$size" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$rss_ours" "$rss_unzip"
done
rm -rf "$work/out"
fi

if ! command -v 7z >/dev/null; then
  echo "7z rows: skipped, 7z not found (apt-get install p7zip-full)"
  exit 0
fi

# Whole-process timing of our extraction against 7z's. Prints "ours theirs how".
versus_7z() {
  local zip="$1" name="$2"
  local ours_cmd="$bench $zip $work/out" theirs_cmd="7z x -y -o$work/out $zip"
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs "$((runs < 5 ? 5 : runs))" --prepare "rm -rf $work/out && mkdir -p $work/out" \
      --export-json "$work/$name.json" "$ours_cmd" "$theirs_cmd" >/dev/null
    python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["median"], r[1]["median"], "hyperfine medians")' "$work/$name.json"
  else
    echo "$(best_of $ours_cmd) $(best_of $theirs_cmd) best of $runs"
  fi
}

if [ "$only" != deflate64 ]; then
  py=python3
  python3 -c 'import zstandard' 2>/dev/null || py=/usr/bin/python3
  if ! "$py" -c 'import zstandard' 2>/dev/null; then
    echo "methods: skipped, no zstandard module (apt-get install python3-zstandard)"
  else
    "$py" bench/method_zips.py "$work"
    for label in stored zstd bzip2; do
      z="$work/$label.zip"
      read -r ours theirs how < <(versus_7z "$z" "$label")
      printf '%s.zip (20,004 entries, %s MB): extract_mod_zip %.3fs, 7z x %.3fs, ratio %.2f (%s)\n' \
        "$label" "$(du -m "$z" | cut -f1)" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$how"
    done
    rm -rf "$work/out"
  fi
fi
[ "$only" = methods ] && exit 0

# Deflate64: 60 MB of text made of words, compressed by 7z (no library writes
# Deflate64), extracted by both as whole processes.
d64="$work/text64.zip"
if [ ! -f "$d64" ]; then
  python3 - "$work/text.txt" <<'PY'
import itertools, random, sys
rng = random.Random(7)
syllables = ["ka", "lo", "mi", "ren", "tas", "vor", "el", "qui", "mar", "sh",
             "ith", "on", "bep", "in", "ex", "plu", "gin", "dor", "at", "ue"]
vocab = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(20000)]
weights = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(vocab))))  # Zipf-like
parts, n = [], 0
while n < 60 << 20:
    s = " ".join(rng.choices(vocab, cum_weights=weights, k=rng.randint(6, 18))).capitalize()
    s += rng.choice([". ", ", ", "; ", ".\n", "!\n"]) + ("\n" if rng.random() < 0.05 else "")
    parts.append(s); n += len(s)
open(sys.argv[1], "w").write("".join(parts)[:60 << 20])
PY
  (cd "$work" && 7z a -tzip -mm=Deflate64 text64.zip.tmp text.txt >/dev/null && mv text64.zip.tmp text64.zip)
  rm -f "$work/text.txt"
fi
read -r ours theirs how < <(versus_7z "$d64" deflate64)
printf 'text64.zip (60 MB text, Deflate64): extract_mod_zip %.3fs, 7z x %.3fs, ratio %.2f (%s)\n' \
  "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$how"
rm -rf "$work/out"
