#!/usr/bin/env bash
# Compares extract_mod_zip with `unzip -o -q` on a large Deflate mod zip
# (thousands of entries, a few hundred MB), each as a whole process into a
# fresh folder, and shows that peak memory does not grow with entry size.
# Then compares our Deflate64 decoder with `7z x` on one 60 MB text entry
# that 7z stored with Deflate64 (timed with hyperfine when it is installed).
# Not part of CI. Usage: bash bench/extract_bench.sh [runs] [deflate64]
# (with "deflate64", only that case). QMM_BENCH_BUILD names the build folder
# (default build-bench).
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

if [ "$only" != deflate64 ]; then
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

# Deflate64: 60 MB of text made of words, compressed by 7z (no library writes
# Deflate64), extracted by both as whole processes.
if ! command -v 7z >/dev/null; then
  echo "deflate64: skipped, 7z not found (apt-get install p7zip-full)"
  exit 0
fi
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
ours_cmd="$bench $d64 $work/out"
theirs_cmd="7z x -y -o$work/out $d64"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 1 --runs "$((runs < 5 ? 5 : runs))" --prepare "rm -rf $work/out && mkdir -p $work/out" \
    --export-json "$work/deflate64.json" "$ours_cmd" "$theirs_cmd" >/dev/null
  read -r ours theirs < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["mean"], r[1]["mean"])' "$work/deflate64.json")
  how="hyperfine means"
else
  echo "deflate64: hyperfine not found (apt-get install hyperfine); taking the best of $runs runs"
  ours=$(best_of $ours_cmd)
  theirs=$(best_of $theirs_cmd)
  how="best of $runs"
fi
printf 'text64.zip (60 MB text, Deflate64): extract_mod_zip %.3fs, 7z x %.3fs, ratio %.2f (%s)\n' \
  "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$how"
rm -rf "$work/out"
