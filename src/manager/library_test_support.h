// Test scaffolding for the library and install tests: a data folder of its
// own, a library folder, a game folder laid out as the game ships it
// (QuillMarsh.exe beside a BepInEx folder), real zips, and a stand-in game
// process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "manager/game.h"
#include "manager/install.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"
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
  for (const std::string& n : names)
    out.push_back({.name = n, .data = "data of " + n, .method = 8});
  return out;
}

class LibraryTest : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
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

  // A command's answer as a text: "done", or its error.
  static std::string answer(const auto& result) {
    return result ? std::string("done") : result.error();
  }

  // Commands that list the library make its folder before they read the
  // registry. With registry.json damaged, each of `commands` (its name and
  // its answer) runs with the library set to a folder that cannot be made,
  // whose error it must answer, and to a missing folder, which it must make
  // before it answers the registry's error. The registry stays as it was,
  // and `unchanged` checks the rest after each run.
  void expect_library_folder_made_first(
      const std::vector<std::pair<std::string, std::function<std::string()>>>& commands,
      const std::function<void()>& unchanged) {
    write_file(tmp / "blocker", "a file where the library's parent should be");
    write_file(data / "registry.json", "{\"mods\":[");
    const fs::path blocked = tmp / "blocker" / "mods";
    const struct {
      std::string what;
      fs::path library;
      std::string error;
    } cases[] = {
        {"a folder that cannot be made", blocked, platform::create_dirs(blocked).error()},
        {"a missing folder", tmp / "missing" / "mods", load_registry(app).error()},
    };
    for (const auto& c : cases) {
      for (const auto& [command, run] : commands) {
        SCOPED_TRACE(command + ", " + c.what);
        auto settings = get_settings(app);
        ASSERT_TRUE(settings);
        settings->libraryPath = c.library.string();
        ASSERT_TRUE(save_settings(app, *settings));
        fs::remove_all(tmp / "missing");
        EXPECT_EQ(run(), c.error);
        EXPECT_EQ(fs::is_directory(c.library), c.library != blocked);
        EXPECT_EQ(read_file(data / "registry.json"), "{\"mods\":[");
        unchanged();
      }
    }
  }

  // Every file and folder below `dir`, relative, '/'-separated, sorted;
  // folders end in '/'.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = fs::relative(it->path(), dir).generic_string();
      out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every file (with its bytes), link and folder below `dir`.
  static std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = fs::relative(it->path(), dir).generic_string();
      out[rel] = it->is_symlink() ? "link" : it->is_directory() ? "folder" : read_file(it->path());
    }
    return out;
  }
};

// The library scaffolding with install and uninstall that must succeed, and
// the game folder's tree.
class InstallTest : public LibraryTest {
 protected:
  ModEntry install(std::string_view id) {
    auto entry = install_mod(app, id);
    EXPECT_TRUE(entry) << entry.error();
    return entry.value_or(ModEntry{});
  }
  ModEntry uninstall(std::string_view id) {
    auto entry = uninstall_mod(app, id);
    EXPECT_TRUE(entry) << entry.error();
    return entry.value_or(ModEntry{});
  }
  std::vector<std::string> game_tree() { return tree(game); }
};

// A process named like the game (QuillMarsh.exe in `dir`), running for the
// life of the object and seen running once made.
class RunningGame {
 public:
  explicit RunningGame(const fs::path& dir) : process_(dir / "QuillMarsh.exe") {
    EXPECT_TRUE(process_.wait_until(is_game_running));
  }

 private:
  testing_support::SleepingProcess process_;
};

}  // namespace manager::test
