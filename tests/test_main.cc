// The main() of every test program: before any test runs, the process gets a
// home folder and XDG folders of its own under a fresh temporary folder, so
// no test (nor GTK, WebKit or GLib underneath one) reads or writes the real
// home folder. Tests that need a particular layout still override these.
// It also gets a process scope of its own (QMM_PROCESS_SCOPE), so that the
// game-running check sees only the processes this test started, not those of
// tests running beside it or anything else on the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "testing.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto home = std::make_unique<testing_support::TempDir>();
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_RUNTIME_DIR", "runtime"},
  };
  for (const auto& [name, sub] : folders) {
    auto dir = home->path() / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  setenv("QMM_PROCESS_SCOPE", ("test-" + home->path().filename().string()).c_str(), 1);
  int status = RUN_ALL_TESTS();
  home.reset();
  return status;
}
