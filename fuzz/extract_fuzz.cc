// Fuzzes mod zip extraction end to end: each input is written as a zip file
// and extracted with extract_mod_zip into a fresh game folder that sits a few
// levels down in a scratch folder of this process. Anything that appears in
// the scratch folder outside the game folder, or any link inside it, is an
// escape and aborts the run. A file size limit keeps decompression bombs
// from filling the disk: past it writes fail and the extraction reports an
// error, which is fine.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "manager/extract.h"

namespace fs = std::filesystem;

namespace {

constexpr rlim_t kMaxFileSize = 4u << 20;

struct Scratch {
  fs::path root;  // holds input.zip and up/up/game
  fs::path zip;
  fs::path game;
};

// The scratch folder's paths. The folder is made for each input and removed
// after it, so a stopped fuzzer leaves nothing behind (a crash leaves it to
// look at).
const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch s;
    s.root = fs::temp_directory_path() / ("qmm-extract-fuzz-" + std::to_string(::getpid()));
    s.zip = s.root / "input.zip";
    s.game = s.root / "up" / "up" / "game";
    std::error_code ec;
    fs::remove_all(s.root, ec);  // left by a crashed earlier process with this id
    // Writes past the limit fail with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kMaxFileSize, kMaxFileSize};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return s;
  }();
  return s;
}

[[noreturn]] void escape(const std::string& what) {
  std::fprintf(stderr, "extract_fuzz: %s\n", what.c_str());
  std::abort();
}

// Everything in the scratch folder outside the game folder, and any link
// inside it.
void check_contained(const Scratch& s) {
  const std::set<fs::path> expected = {s.zip, s.root / "up", s.root / "up" / "up", s.game};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == s.game) {
      it.disable_recursion_pending();
      continue;
    }
    if (!expected.contains(p)) escape("written outside the game folder: " + p.string());
  }
  if (ec) escape("cannot list the scratch folder: " + ec.message());
  for (auto it = fs::recursive_directory_iterator(s.game, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) escape("link made in the game folder: " + it->path().string());
  }
  if (ec) escape("cannot list the game folder: " + ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  std::error_code ec;
  fs::create_directories(s.game, ec);
  if (ec) escape("cannot make the game folder: " + ec.message());
  {
    std::ofstream out(s.zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)manager::extract_mod_zip(s.zip, s.game, "fuzz-mod");
  check_contained(s);
  fs::remove_all(s.root, ec);
  if (ec) escape("cannot remove the scratch folder: " + ec.message());
  return 0;
}
