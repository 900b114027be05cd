// The library listing inside one long-lived process, as the window's process
// runs it: with a catalogue cached, the first listing hashes every zip once,
// and a repeated listing finds every digest in the memo.
//
//   library_bench [repeats]
//
// The data folder comes from XDG_DATA_HOME (set up by library_bench.sh).
// Prints one line per figure: "<name> <seconds>" and "<name>_reads <count>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "manager/library.h"

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  manager::AppHandle app;

  // A catalogue that offers none of the library's zips: every zip goes
  // through the digest stage, the most a listing ever hashes.
  catalog::CatalogFile cached;
  for (int i = 0; i < 200; ++i) {
    catalog::CatalogMod m;
    m.id = "catalogue-only-" + std::to_string(i);
    m.name = "Catalogue only " + std::to_string(i);
    m.latestVersion = "1.0";
    m.sha256 = std::string(64, '0');
    cached.mods.push_back(std::move(m));
  }
  catalog::store_cached_catalog(std::move(cached));
  catalog::clear_digest_memo();

  std::uint64_t reads = catalog::digest_files_read();
  auto start = std::chrono::steady_clock::now();
  auto first = manager::list_mods(app);
  double first_s = bench::seconds_since(start);
  if (!first) {
    std::fprintf(stderr, "list_mods: %s\n", first.error().c_str());
    return 1;
  }
  std::printf("mods %zu\n", first->size());
  bench::print_timed("first_hashed_listing", first_s, reads);

  reads = catalog::digest_files_read();
  double best = bench::best_of(repeats, [&] {
    auto again = manager::list_mods(app);
    return again && again->size() == first->size();
  });
  if (best < 0) return 1;
  bench::print_timed("repeated_hashed_listing", best, reads);
  return 0;
}
