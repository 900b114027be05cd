// Fuzzes the zip reader: open the bytes as an archive, walk every entry and
// read each stream to its end through a bounded sink.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = zip::Archive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  char sink[4096];
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const zip::Entry& e = archive->entry(i);
    (void)e.enclosed_name;
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    // Declared sizes bound the data, but stop early on huge claims so one
    // input cannot stall the run.
    std::uint64_t total = 0;
    while (total < (64u << 20)) {
      auto n = reader->read(sink, sizeof sink);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
