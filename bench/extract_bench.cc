// Extracts one mod zip with extract_mod_zip and prints the wall time, the
// number of files written and the process's peak resident set size.
// Usage: extract_bench <zip> <game folder> [mod id]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "manager/extract.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <zip> <game folder> [mod id]\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = manager::extract_mod_zip(argv[1], argv[2], argc > 3 ? argv[3] : "bench-mod");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "extract failed: %s\n", result.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files=%zu seconds=%.3f peak_rss_kib=%ld\n", result->installedPaths.size(), seconds,
              usage.ru_maxrss);
  return 0;
}
