#!/usr/bin/env bash
# The mod library against the shell's own tools, on a library of 1,000 zips
# (1-4 MiB each, about 2.5 GB) and one large mod (5,000 files):
#   - whole processes through qmm-invoke: list_mods (no catalogue cached)
#     beside `ls -l` of the folder; install_mod of the large mod beside
#     `unzip -o -q`; uninstall_mod beside `rm -rf` of the same files;
#   - in one process (library_bench): list_mods with a catalogue cached, the
#     first listing (every zip hashed) beside `sha256sum` of every zip, and a
#     repeated listing (digests from the memo) beside `ls -l`;
#   - a mod of 5,000 small files (about 10 MB): install_mod beside `unzip -o
#     -q` followed by `sync -f` (both end with the files on disk), and
#     install_mod while another program writes a large file to the same disk
#     beside install_mod on a quiet disk.
# Needs hyperfine, unzip and python3. Not part of CI. Everything lives under
# $WORK (default /tmp/qmm-library-bench) and is deleted at the end.
# Usage: [BUILD=build-dir] [RUNS=n] [ONLY=small] bash bench/library_bench.sh
# (ONLY=small runs only the small-file rows, without the 1,000 zips).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-10}"
work="${WORK:-/tmp/qmm-library-bench}"
source bench/bench_common.sh
bench_setup qmm-invoke library_bench
mkdir -p "$work/game/BepInEx/plugins"
lib="$work/library"
game="$work/game"
echo exe >"$game/QuillMarsh.exe"

python3 - "$work" "${ONLY:-}" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(7)
lib = os.path.join(work, "library")
os.makedirs(lib)
# The small-file mod: 5,000 files of 1-3 KiB (about 10 MB), deflated, in 50 folders.
with zipfile.ZipFile(os.path.join(work, "small-mod.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(5000):
        z.writestr("SmallMod/part%02d/file%05d.txt" % (i % 50, i), os.urandom(rng.randint(512, 1536)).hex())
if sys.argv[2] == "small":
    sys.exit(0)
# Mod zips hold mostly compressed data already: stored random bytes.
for i in range(1000):
    with zipfile.ZipFile(os.path.join(lib, "Bench Mod %04d.zip" % i), "w", zipfile.ZIP_STORED) as z:
        z.writestr("BenchMod%04d/BenchMod%04d.dll" % (i, i), os.urandom(rng.randint(1 << 20, 4 << 20)))
        z.writestr("BenchMod%04d/README.md" % i, "readme %d\n" % i)
# The large mod: 5,000 files of 4-64 KiB, deflated, in 50 folders.
words = [os.urandom(rng.randint(3, 10)).hex().encode() for _ in range(3000)]
with zipfile.ZipFile(os.path.join(work, "big-mod.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for i in range(5000):
        size = rng.randint(4 << 10, 64 << 10)
        parts, n = [], 0
        while n < size:
            w = rng.choice(words)
            parts.append(w)
            n += len(w)
        z.writestr("BigMod/part%02d/file%05d.dat" % (i % 50, i), b"".join(parts)[:size])
PY

invoke="$build/qmm-invoke"
"$invoke" --setup get_settings >/dev/null
"$invoke" save_settings "{\"settings\":{\"gamePath\":\"$game\",\"libraryPath\":\"$lib\",\"onboardingComplete\":true}}" >/dev/null

sync
cat "$lib"/*.zip "$work/small-mod.zip" >/dev/null 2>&1 || true  # warm the page cache alike


# The small-file mod: install against unzip with its files flushed, then
# install while another program writes a large file to the same disk.
"$invoke" import_mod "{\"path\":\"$work/small-mod.zip\"}" >/dev/null
uninstall_small="$invoke uninstall_mod '{\"id\":\"small-mod\"}' >/dev/null 2>&1 || true"
mapfile -t t < <(hf --prepare "$uninstall_small; sync" \
                   "$invoke install_mod '{\"id\":\"small-mod\"}'" \
                   --prepare "rm -rf $work/out; sync" \
                   "unzip -o -q $work/small-mod.zip -d $work/out && sync -f $work/out")
small_install=${t[0]} unzip_sync=${t[1]}
( while :; do dd if=/dev/zero of="$work/writer.bin" bs=1M count=2048 status=none; done ) &
writer=$!
sleep 2  # the writer's dirty pages build up first
mapfile -t t < <(hf --prepare "$uninstall_small" "$invoke install_mod '{\"id\":\"small-mod\"}'")
small_install_busy=${t[0]}
kill "$writer"
wait "$writer" 2>/dev/null || true
rm -f "$work/writer.bin"
"$invoke" uninstall_mod '{"id":"small-mod"}' >/dev/null 2>&1 || true
small_rows() {
  printf '%-34s %12s   %-22s %12s   ratio %5s  (target %s)\n' \
    "install_mod (5,000 small files)" "$(ms "$small_install")" "unzip -o -q; sync -f" "$(ms "$unzip_sync")" "$(ratio "$small_install" "$unzip_sync")" "1.0" \
    "install_mod, disk busy (same mod)" "$(ms "$small_install_busy")" "install_mod, quiet disk" "$(ms "$small_install")" "$(ratio "$small_install_busy" "$small_install")" "1.5"
}
if [ "${ONLY:-}" = small ]; then
  echo "small-file mod: 5000 files, $(du -sh "$work/small-mod.zip" | cut -f1) zipped; median of $runs runs"
  small_rows
  exit 0
fi

mapfile -t t < <(hf "$invoke list_mods" "ls -l $lib")
list=${t[0]} ls_l=${t[1]}

mapfile -t t < <(hf "sha256sum $lib/*.zip")
sha=${t[0]}
while read -r name value; do declare "$name=$value"; done < <("$build/bench/library_bench" 5)

"$invoke" import_mod "{\"path\":\"$work/big-mod.zip\"}" >/dev/null
mapfile -t t < <(hf --prepare "$invoke uninstall_mod '{\"id\":\"big-mod\"}' >/dev/null 2>&1 || true; sync" \
                   "$invoke install_mod '{\"id\":\"big-mod\"}'" \
                   --prepare "rm -rf $work/out; sync" \
                   "unzip -o -q $work/big-mod.zip -d $work/out")
install=${t[0]} unzip=${t[1]}
mapfile -t t < <(hf --prepare "$invoke install_mod '{\"id\":\"big-mod\"}' >/dev/null 2>&1 || true; sync" \
                   "$invoke uninstall_mod '{\"id\":\"big-mod\"}'" \
                   --prepare "rm -rf $work/out; unzip -o -q $work/big-mod.zip -d $work/out; sync" \
                   "rm -rf $work/out/BigMod")
uninstall=${t[0]} rm_rf=${t[1]}

echo "library: $mods zips, $(du -sh "$lib" | cut -f1); large mod: 5000 files; median of $runs runs"
printf '%-34s %12s   %-22s %12s   ratio %5s  (target %s)\n' \
  "list_mods, no catalogue" "$(ms "$list")" "ls -l" "$(ms "$ls_l")" "$(ratio "$list" "$ls_l")" "3.0" \
  "first hashed listing ($first_hashed_listing_reads reads)" "$(ms "$first_hashed_listing")" "sha256sum *.zip" "$(ms "$sha")" "$(ratio "$first_hashed_listing" "$sha")" "1.1" \
  "repeated hashed listing ($repeated_hashed_listing_reads reads)" "$(ms "$repeated_hashed_listing")" "ls -l" "$(ms "$ls_l")" "$(ratio "$repeated_hashed_listing" "$ls_l")" "3.0" \
  "install_mod (large mod)" "$(ms "$install")" "unzip -o -q" "$(ms "$unzip")" "$(ratio "$install" "$unzip")" "1.0" \
  "uninstall_mod (large mod)" "$(ms "$uninstall")" "rm -rf" "$(ms "$rm_rf")" "$(ratio "$uninstall" "$rm_rf")" "1.2"
small_rows
