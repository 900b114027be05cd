// The catalogue update check inside one long-lived process, as the window's
// process runs it, against a catalogue service on 127.0.0.1: the first check
// hashes every library zip once; a repeated check finds every unchanged zip's
// digest in the memo.
//
//   catalog_bench <library folder> [repeats]
//
// The data folder comes from XDG_DATA_HOME (set up by catalog_bench.sh).
// The catalogue offers half of the library's mods (by id, with other bytes)
// and as many mods the library lacks. Prints "<name> <value>" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "catalog/updates.h"
#include "http_server.h"
#include "listing/catalog_records.h"
#include "listing/digest.h"
#include "listing/mod_id.h"
#include "manager/library.h"
#include "manager/settings.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: catalog_bench <library folder> [repeats]\n");
    return 2;
  }
  std::filesystem::path library = argv[1];
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  manager::AppHandle app;

  std::vector<catalog::CatalogMod> offered;
  int zips = 0;
  for (const auto& entry : std::filesystem::directory_iterator(library)) {
    if (entry.path().extension() != ".zip") continue;
    if (zips++ % 2 != 0) continue;
    catalog::CatalogMod m;
    m.id = manager::mod_slug(entry.path().stem().string());
    m.name = m.id;
    m.latestVersion = "2.0";
    m.sha256 = std::string(64, 'a');
    offered.push_back(m);
    m.id += "-catalogue-only";
    offered.push_back(m);
  }
  std::string body = R"({"mods":)" + catalog::write_catalog_mods(offered) + "}";
  testing_support::HttpServer server([&](const testing_support::HttpRequest&) {
    return testing_support::HttpResponse::json(body);
  });

  auto settings = manager::get_settings(app);
  if (!settings) return 1;
  settings->catalogUrl = server.url();
  settings->libraryPath = library.string();
  if (!manager::save_settings(app, *settings)) return 1;

  std::uint64_t reads = catalog::digest_files_read();
  auto start = std::chrono::steady_clock::now();
  auto first = catalog::check_catalog_updates(app);
  double first_s = bench::seconds_since(start);
  if (!first) {
    std::fprintf(stderr, "check_catalog_updates: %s\n", first.error().c_str());
    return 1;
  }
  std::printf("checked %llu\n", static_cast<unsigned long long>(first->checked));
  std::printf("updates %llu\n", static_cast<unsigned long long>(first->updates));
  bench::print_timed("first_check", first_s, reads);

  reads = catalog::digest_files_read();
  double best = bench::best_of(repeats, [&] {
    auto again = catalog::check_catalog_updates(app);
    return again && again->checked == first->checked && again->updates == first->updates;
  });
  if (best < 0) return 1;
  bench::print_timed("repeated_check", best, reads);
  return 0;
}
