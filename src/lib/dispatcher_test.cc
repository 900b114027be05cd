// The dispatcher through invoke_handler and through the qmm-invoke tool.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/startup.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "testing.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

class Dispatcher : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "data").string()};
  manager::AppHandle app;
  std::filesystem::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";

  std::optional<lib::CommandAnswer> call(std::string name, std::optional<std::string> args = "{}") {
    return lib::invoke_handler(app, lib::CommandCall{std::move(name), std::move(args)});
  }
  void save(const manager::Settings& s) { ASSERT_TRUE(manager::save_settings(app, s)); }
};

TEST_F(Dispatcher, UnknownNamesAreNotAnswered) {
  for (std::string name : {"Get_settings", "get_settings ", " get_settings", "", "getSettings",
                           "list_mods_"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(lib::command_not_found_text("get_settings "), "Command get_settings  not found");
}

TEST_F(Dispatcher, ArgumentsOfCommandsWithoutArgumentsAreIgnored) {
  save({"/g", "https://c.example", "", true});
  const std::string expected =
      R"({"gamePath":"/g","catalogUrl":"https://c.example","libraryPath":"","onboardingComplete":true})";
  for (std::optional<std::string> args :
       {std::optional<std::string>("{}"), std::optional<std::string>(R"({"x":1,"gamePath":"no"})"),
        std::optional<std::string>("[1,2]"), std::optional<std::string>("\"text\""),
        std::optional<std::string>("not json"), std::optional<std::string>()}) {
    auto a = call("get_settings", args);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, expected) << args.value_or("(bytes)");
  }
}

TEST_F(Dispatcher, InvalidArguments) {
  struct Case {
    std::string command;
    std::optional<std::string> args;
    std::string error;
  } cases[] = {
      {"open_path", "{}", "invalid args `path` for command `open_path`: command open_path missing required key path"},
      {"open_path", "[\"/x\"]", "invalid args `path` for command `open_path`: command open_path missing required key path"},
      {"open_path", R"({"path":null})", "invalid args `path` for command `open_path`: invalid type: null, expected a string"},
      {"open_path", R"({"path":5})", "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"},
      {"open_path", std::nullopt,
       "invalid args `path` for command `open_path`: command open_path expected a value for key path but the IPC call used a bytes payload"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {"save_settings", std::nullopt,
       "invalid args `settings` for command `save_settings`: command save_settings expected a value for key settings but the IPC call used a bytes payload"},
      {"save_settings", R"({"settings":{"gamePath":1}})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, json::write(c.error, json::Style::Compact)) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));  // nothing was saved
}

TEST_F(Dispatcher, SettingsRoundTrip) {
  auto saved = call("save_settings", R"({"settings":{"gamePath":"/g/","catalogUrl":"https://c.example/","extra":[1]}})");
  ASSERT_TRUE(saved && saved->ok) << saved->json;
  EXPECT_EQ(saved->json,
            R"({"gamePath":"/g/","catalogUrl":"https://c.example/","libraryPath":"","onboardingComplete":false})");
  auto loaded = call("get_settings");
  EXPECT_EQ(loaded->json,
            R"({"gamePath":"/g/","catalogUrl":"https://c.example","libraryPath":"","onboardingComplete":false})");
}

TEST_F(Dispatcher, GameFolderCommands) {
  EXPECT_EQ(call("detect_game_path")->json, "null");
  auto folder = manager::linux_game_path_candidates(tmp / "home")[1];
  write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  EXPECT_EQ(call("detect_game_path")->json, json::write(folder, json::Style::Compact));

  testing_support::GameProcessLock lock;
  auto running = call("is_game_running");
  EXPECT_TRUE(running->ok);
  EXPECT_EQ(running->json, "false");
}

TEST_F(Dispatcher, PluginsPathJoinsWithoutChecking) {
  struct Case {
    std::string game_path, answer;
  } cases[] = {
      {"/games/qm", "/games/qm/BepInEx/plugins"},
      {"/games/qm/", "/games/qm/BepInEx/plugins"},
      {"", "BepInEx/plugins"},
      {"  ", "  /BepInEx/plugins"},
  };
  for (const auto& c : cases) {
    save({c.game_path, "https://c.example", "", true});
    auto a = call("get_plugins_path", R"({"ignored":true})");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, json::write(c.answer, json::Style::Compact));
  }
  std::filesystem::create_directories(data);
  write_file(data / "settings.json", "{");
  auto broken = call("get_plugins_path");
  EXPECT_FALSE(broken->ok);
  EXPECT_EQ(broken->json, "\"EOF while parsing an object at line 1 column 1\"");
}

TEST(PathJoin, WindowsRules) {
  struct Case {
    std::string base, joined;
  } cases[] = {
      {"C:\\Games\\QM", "C:\\Games\\QM\\BepInEx"}, {"C:\\Games\\QM\\", "C:\\Games\\QM\\BepInEx"},
      {"C:/Games/QM/", "C:/Games/QM/BepInEx"},     {"C:", "C:BepInEx"},
      {"", "BepInEx"},                             {"\\\\server\\share", "\\\\server\\share\\BepInEx"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::join_windows_path_text(c.base, "BepInEx"), c.joined);
  EXPECT_EQ(lib::join_windows_path_text(lib::join_windows_path_text("D:\\QM", "BepInEx"), "plugins"),
            "D:\\QM\\BepInEx\\plugins");
}

// The opener is the desktop's: a stand-in `xdg-open` on PATH records what it was given.
TEST_F(Dispatcher, OpenersStartTheDesktopHandler) {
  auto bin = tmp / "bin";
  auto log = tmp / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  {
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    auto a = call("open_path", R"({"path":"/no/such folder; rm -rf ~"})");
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, "null");
    auto b = call("open_catalog_website");
    EXPECT_EQ(b->json, "null");
    for (int i = 0; i < 200 && read_file(log).find("example") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string opened = read_file(log);
  EXPECT_NE(opened.find("/no/such folder; rm -rf ~\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("https://quillmarsh-mods.example\n"), std::string::npos) << opened;

  ScopedEnv path("PATH", (tmp / "empty").string());
  auto missing = call("open_path", R"({"path":"/"})");
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->json, "\"program not found\"");
}

// ---- start-up ----

TEST_F(Dispatcher, StartUpFillsAnEmptyGamePathOnly) {
  auto folder = manager::linux_game_path_candidates(tmp / "home")[0];
  std::filesystem::create_directories(data);
  struct Case {
    std::string stored_game_path, after;
  } cases[] = {{"", folder}, {"  ", "  "}, {"/elsewhere", "/elsewhere"}};
  write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  for (const auto& c : cases) {
    save({c.stored_game_path, "https://c.example", "", true});
    ASSERT_TRUE(lib::app_setup(app));
    EXPECT_EQ(manager::get_settings(app)->gamePath, c.after);
  }
}

TEST_F(Dispatcher, StartUpFailureText) {
  std::filesystem::create_directories(data);
  write_file(data / "settings.json", "nope");
  auto ready = lib::app_setup(app);
  ASSERT_FALSE(ready);
  EXPECT_EQ(lib::setup_failure_text(ready.error()),
            "Failed to setup app: error encountered during setup hook: expected ident at line 1 "
            "column 2");
}

// ---- qmm-invoke ----

struct Run {
  int status;
  std::string out;
};

Run run_tool(const std::string& args) {
  auto tool = testing_support::build_dir() / "qmm-invoke";
  std::string command = tool.string() + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(Dispatcher, InvokeToolAnswersAsTheDispatcher) {
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"--setup get_settings",
       0, R"({"gamePath":"","catalogUrl":"https://www.quillmarsh-mods.example","libraryPath":"","onboardingComplete":false})" "\n"},
      {"detect_game_path", 0, "null\n"},
      {"save_settings '{}'", 1,
       "\"invalid args `settings` for command `save_settings`: command save_settings missing required key settings\"\n"},
      {"Get_settings", 2, "Command Get_settings not found\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  EXPECT_EQ(read_file(data / "registry.json"), "{\n  \"mods\": []\n}");
}

}  // namespace
