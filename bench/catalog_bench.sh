#!/usr/bin/env bash
# The catalogue update check against sha256sum, on a library of 1,000 zips
# (1-4 MiB each, about 2.5 GB), in one process (catalog_bench) with a
# catalogue service on 127.0.0.1: the first check (every zip hashed once)
# beside `sha256sum` of every zip, and a repeated check (digests from the
# memo) beside `ls -l` of the folder.
# Needs hyperfine and python3. Not part of CI. Everything lives under $WORK
# (default /tmp/qmm-catalog-bench) and is deleted at the end.
# Usage: [BUILD=build-dir] [RUNS=n] [ZIPS=n] bash bench/catalog_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-10}"
zips="${ZIPS:-1000}"
work="${WORK:-/tmp/qmm-catalog-bench}"
source bench/bench_common.sh
bench_setup catalog_bench
lib="$work/library"

python3 - "$lib" "$zips" <<'PY'
import os, random, sys, zipfile
lib, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
os.makedirs(lib)
for i in range(count):
    with zipfile.ZipFile(os.path.join(lib, "Bench Mod %04d.zip" % i), "w", zipfile.ZIP_STORED) as z:
        z.writestr("BenchMod%04d/BenchMod%04d.dll" % (i, i), os.urandom(rng.randint(1 << 20, 4 << 20)))
PY
sleep 1  # let the zips' change times settle, as a player's library has

cat "$lib"/*.zip >/dev/null  # warm the page cache for every side alike
mapfile -t t < <(hf "sha256sum $lib/*.zip" "ls -l $lib")
sha=${t[0]} ls_l=${t[1]}
while read -r name value; do declare "$name=$value"; done < <("$build/catalog_bench" "$lib" 5)

echo "library: $checked zips, $(du -sh "$lib" | cut -f1); $updates updates found; sha256sum and ls -l: median of $runs runs"
printf '%-40s %12s   %-18s %12s   ratio %5s\n' \
  "first check_catalog_updates ($first_check_reads reads)" "$(ms "$first_check")" "sha256sum *.zip" "$(ms "$sha")" "$(ratio "$first_check" "$sha")" \
  "repeated check_catalog_updates ($repeated_check_reads reads)" "$(ms "$repeated_check")" "ls -l" "$(ms "$ls_l")" "$(ratio "$repeated_check" "$ls_l")"
