// Test scaffolding for the library and install tests: a data folder of its
// own, a library folder, a game folder laid out as the game ships it
// (QuillMarsh.exe beside a BepInEx folder), real zips, and a stand-in game
// process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "manager/game.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace manager::test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;
using zip::testing::WriterEntry;

// Entries with distinct content, named as given.
inline std::vector<WriterEntry> entries(std::initializer_list<std::string> names) {
  std::vector<WriterEntry> out;
  for (const std::string& n : names) out.push_back({.name = n, .data = "data of " + n, .method = 8});
  return out;
}

class LibraryTest : public ::testing::Test {
 protected:
  // Installs ask whether the game runs: no other test may run one meanwhile.
  testing_support::GameProcessLock game_lock;
  testing_support::TempDir tmp;
  testing_support::ScopedEnv home{"HOME", (tmp / "home").string()};
  testing_support::ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "data").string()};
  AppHandle app;
  fs::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  fs::path library = data / "mods";
  fs::path game = tmp / "game";
  fs::path plugins = game / "BepInEx" / "plugins";

  void SetUp() override {
    write_file(game / "QuillMarsh.exe", "exe");
    fs::create_directories(plugins);
    fs::create_directories(game / "BepInEx" / "config");
    ASSERT_TRUE(ensure_data_files(app));
    set_game_path(game.string());
  }

  void set_game_path(const std::string& path) {
    auto s = get_settings(app);
    ASSERT_TRUE(s);
    s->gamePath = path;
    ASSERT_TRUE(save_settings(app, *s));
  }

  // A zip in the library (or anywhere, with a full path).
  fs::path put_zip(const fs::path& name, const std::vector<WriterEntry>& content) {
    fs::path path = name.is_absolute() ? name : library / name;
    write_file(path, zip::testing::build_zip(content));
    return path;
  }

  Registry registry() {
    auto r = load_registry(app);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Registry{};
  }

  // Every file and folder below `dir`, relative, '/'-separated, sorted;
  // folders end in '/'.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), dir).generic_string();
      out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A process named like the game, running for the life of the object. The
// caller holds the GameProcessLock.
class RunningGame {
 public:
  explicit RunningGame(const fs::path& dir) {
    fs::path exe = dir / "QuillMarsh.exe";
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !is_game_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(is_game_running());
  }
  ~RunningGame() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningGame(const RunningGame&) = delete;
  RunningGame& operator=(const RunningGame&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace manager::test
