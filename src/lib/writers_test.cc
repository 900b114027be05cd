// Whole qmm-invoke processes changing one data folder: killed part-way, or
// two at once. Nothing the player had may be lost either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/json.h"
#include "lib/dispatcher.h"
#include "manager/journal.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_invoke;
using testing_support::shell_quote;
using testing_support::snapshot;
using testing_support::write_file;

class Writers : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  fs::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  fs::path game = tmp / "game";

  void SetUp() override {
    write_file(game / "QuillMarsh.exe", "exe");
    write_file(game / "winhttp.dll", "the game's proxy");
    fs::permissions(game / "winhttp.dll", fs::perms(0755));
    write_file(game / "BepInEx" / "core" / "loader.dll", "the game's loader");
    fs::create_directories(game / "BepInEx" / "plugins");
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    ASSERT_EQ(
        tool("save_settings", R"({"settings":{"gamePath":")" + game.string() + R"("}})").status, 0);
  }

  static testing_support::ToolRun tool(const std::string& command, const std::string& args) {
    return run_invoke(command + " " + shell_quote(args));
  }

  // A library zip of `files` plug-in files in folders, plus `extra` entries.
  void put_mod(const std::string& name, int files,
               std::vector<zip::testing::WriterEntry> extra = {}) {
    for (int i = 0; i < files; ++i)
      extra.push_back(
          {.name = name + "/part" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dll",
           .data = name + " file " + std::to_string(i),
           .method = 8});
    write_file(data / "mods" / (name + ".zip"), zip::testing::build_zip(extra));
  }

  // What a command may change: the game folder, the registry and the saved
  // originals (the journal and the lock file are the tool's own).
  std::map<std::string, std::string> state() {
    auto out = snapshot(game);
    for (auto& [k, v] : snapshot(data / "backups")) out["backups:" + k] = v;
    out["registry"] = read_file(data / "registry.json");
    return out;
  }
};

// Killed after N journal steps, then started again: everything is as it was
// before the command. A game-root mod that overwrites the game's files and
// plug-in mods (one whose folder goes whole, one whose folder holds a file
// written at run time), installed and uninstalled.
TEST_F(Writers, AKilledCommandIsPutBackAtTheNextStart) {
  put_mod("Plain", 40);
  put_mod("Busy", 40);
  put_mod("Root", 30,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8},
           {.name = "BepInEx/config/root.cfg", .data = "cfg", .method = 8}});
  // Each install, once done, leaves the mod installed for its uninstall.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "install_mod"},   {"busy", "install_mod"},   {"root", "install_mod"},
      {"plain", "uninstall_mod"}, {"busy", "uninstall_mod"}, {"root", "uninstall_mod"}};
  for (const auto& [id, command] : cases) {
    if (id == "busy" && command == "uninstall_mod")
      write_file(game / "BepInEx/plugins/Busy/run.log", "run time");
    const auto before = state();
    auto run_killed = [&](const std::string& when) {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", when);
      return tool(command, R"({"id":")" + id + R"("})");
    };
    auto recover = [&] {
      EXPECT_TRUE(fs::exists(data / "operation.journal"));
      ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
      EXPECT_FALSE(fs::exists(data / "operation.journal"));
      EXPECT_FALSE(fs::exists(game / ".qmm-trash"));
      EXPECT_FALSE(fs::exists(data / "journal-trash"));
    };
    int kills = 0;
    bool done = false;
    for (int steps : {1, 2, 3, 5, 9, 17, 33}) {
      SCOPED_TRACE(command + " " + id + " killed after " + std::to_string(steps) + " steps");
      auto run = run_killed(std::to_string(steps));
      if ((done = run.status == 0)) break;   // fewer steps than that
      ASSERT_EQ(run.status, 86) << run.out;  // the test hook's exit
      ++kills;
      recover();
      EXPECT_EQ(state(), before);
    }
    if (!done) {
      // Killed once the registry was saved: the command stands, tidied up.
      SCOPED_TRACE(command + " " + id + " killed after the registry was saved");
      ASSERT_EQ(run_killed("saved").status, 86);
      recover();
    }
    bool recorded = read_file(data / "registry.json").find("\"" + id + "\"") != std::string::npos;
    EXPECT_EQ(recorded, command == "install_mod");
    EXPECT_GE(kills, 3) << command << " " << id;
  }
  EXPECT_EQ(read_file(game / "winhttp.dll"), "the game's proxy");
  EXPECT_EQ(fs::status(game / "winhttp.dll").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "the game's loader");
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_FALSE(fs::exists(game / ".qmm-trash"));
  EXPECT_EQ(snapshot(game / "BepInEx" / "plugins"),
            (std::map<std::string, std::string>{{"Busy/", ""}, {"Busy/run.log", "420 run time"}}));
}

// A journal left behind is also put back by the next changing command.
TEST_F(Writers, TheNextInstallPutsBackAKilledOneFirst) {
  put_mod("Root", 5, {{.name = "winhttp.dll", .data = "root's proxy", .method = 8}});
  const auto before = state();
  {
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", "12");
    ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 86);
  }
  EXPECT_NE(state(), before);
  ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").out, "\"Mod 'root' is not installed\"\n");
  EXPECT_EQ(state(), before);
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 0);
  EXPECT_EQ(read_file(game / "winhttp.dll"), "the game's proxy");
}

// Two processes at once, on different mods and on the same mod: every
// record is kept and every original; a process that finds the other at work
// for too long answers the busy text and changes nothing.
TEST_F(Writers, TwoProcessesAtOnceLoseNothing) {
  put_mod("One", 150, {{.name = "BepInEx/core/loader.dll", .data = "one's loader", .method = 8}});
  put_mod("Two", 150, {{.name = "winhttp.dll", .data = "two's proxy", .method = 8}});
  const std::string busy =
      json::write(std::string(manager::kBusyText), json::Style::Compact) + "\n";
  for (auto [first, second] : {std::pair{"one", "two"}, std::pair{"one", "one"}}) {
    SCOPED_TRACE(std::string(first) + " and " + second);
    testing_support::ToolRun a, b;
    std::thread ta([&] { a = tool("install_mod", std::string(R"({"id":")") + first + R"("})"); });
    std::thread tb([&] { b = tool("install_mod", std::string(R"({"id":")") + second + R"("})"); });
    ta.join();
    tb.join();
    auto registry = manager::load_registry(app);
    ASSERT_TRUE(registry) << registry.error();
    std::set<std::string> ids;
    for (const auto& r : registry->mods) ids.insert(r.id);
    for (const auto* run : {&a, &b}) {
      if (run->status == 0) continue;
      bool refused = run->out == busy ||
                     run->out == "\"Mod is already installed. Uninstall it first to reinstall.\"\n";
      EXPECT_TRUE(refused) << run->out;
    }
    EXPECT_TRUE(a.status != 0 || ids.contains(first));
    EXPECT_TRUE(b.status != 0 || ids.contains(second));
    EXPECT_EQ(ids.size(), registry->mods.size());  // one record per mod
    for (const auto& id : ids)
      ASSERT_EQ(tool("uninstall_mod", R"({"id":")" + id + R"("})").status, 0) << id;
    EXPECT_EQ(read_file(game / "winhttp.dll"), "the game's proxy");
    EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "the game's loader");
    EXPECT_EQ(snapshot(game / "BepInEx" / "plugins"), (std::map<std::string, std::string>{}));
  }
}

// While another process holds the lock, a changing command waits a short
// while and then answers the busy text; reading commands do not wait.
TEST_F(Writers, ABusyDataFolderIsAnsweredClearly) {
  put_mod("One", 3);
  auto held = manager::lock_data_folder(app, 0);
  ASSERT_TRUE(held) << held.error();
  const auto before = state();
  testing_support::ScopedEnv wait("QMM_TEST_LOCK_WAIT_MS", "300");
  auto refused = tool("install_mod", R"({"id":"one"})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, json::write(std::string(manager::kBusyText), json::Style::Compact) + "\n");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(run_invoke("list_mods").status, 0);
}

}  // namespace

namespace {

// Which commands take the writers' lock: every command but those that only
// read. Holding the lock here, each changing command answers the busy text
// before it runs.
TEST_F(Writers, EveryChangingCommandTakesTheLock) {
  const std::set<std::string> readers = {
      "get_settings",      "detect_game_path",     "is_game_running",       "open_path",
      "get_plugins_path",  "open_catalog_website", "check_app_update",      "get_config_path",
      "list_config_files", "read_config_file",     "list_mod_config_files", "launch_game",
      "list_mods",         "get_library_path",     "get_bepinex_status",    "open_bepinex_builds",
      "open_nexus_mod"};
  auto held = manager::lock_data_folder(app, 0);
  ASSERT_TRUE(held) << held.error();
  testing_support::ScopedEnv wait("QMM_TEST_LOCK_WAIT_MS", "0");
  const std::string busy = json::write(std::string(manager::kBusyText), json::Style::Compact);
  std::set<std::string> changing;
  for (const auto& command : lib::command_list()) {
    if (readers.contains(std::string(command.name))) continue;
    changing.insert(std::string(command.name));
    auto answer = lib::invoke_handler(app, {std::string(command.name), "{}"});
    ASSERT_TRUE(answer) << command.name;
    EXPECT_FALSE(answer->ok) << command.name;
    EXPECT_EQ(answer->json, busy) << command.name;
  }
  for (const char* name :
       {"install_mod", "uninstall_mod", "import_mod", "remove_mod", "set_library_path",
        "save_settings", "install_from_catalog", "update_catalog_mod", "install_bepinex",
        "link_nexus_mod", "unlink_nexus_mod", "write_config_file"})
    EXPECT_TRUE(changing.contains(name)) << name;
}

}  // namespace
