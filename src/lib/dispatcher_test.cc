// The dispatcher through invoke_handler and through the qmm-invoke tool.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/startup.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "manager/steam_launch.h"
#include "platform/platform.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace {

using testing_support::read_file;
using testing_support::run_invoke;
using testing_support::ScopedEnv;
using testing_support::write_file;

// Fixture shared by the tests here; googletest builds a fresh one for each test, so no test sees
// the files of another. Member order matters: `data` is computed from `tmp`, so `tmp` must stay
// declared above it.
class Dispatcher : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  // Where the tests expect the manager's own files. This is only a path: nothing is created here,
  // so a test that writes into it before the manager has run makes the folder first, and a test
  // can check that it never appeared.
  std::filesystem::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";

  // Calls in-process, without the tool. Leaving `args` out sends an empty object, while
  // std::nullopt stands for a call with a raw byte body. The result is empty for an unknown
  // command, so check it before dereferencing when the name could be wrong.
  std::optional<lib::CommandAnswer> call(std::string name, std::optional<std::string> args = "{}") {
    return lib::invoke_handler(app, lib::CommandCall{std::move(name), std::move(args)});
  }
  // The ASSERT needs a void function and returns only from this helper: after a failed save the
  // calling test carries on, already marked as failed.
  void save(const manager::Settings& s) { ASSERT_TRUE(manager::save_settings(app, s)); }
};

TEST_F(Dispatcher, UnknownNamesAreNotAnswered) {
  // Near misses of real names: other case, a space on either side, camel case, an extra
  // underscore. A lookup that trimmed, folded case or matched prefixes would answer one of them.
  for (std::string name :
       {"Get_settings", "get_settings ", " get_settings", "", "getSettings", "list_mods_"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  // The name is quoted as given, so its own trailing space and the one in the message make two.
  EXPECT_EQ(lib::command_not_found_text("get_settings "), "Command get_settings  not found");
}

// The page's whole command surface: every name with the keys it reads, in
// the order they are read. A command with keys is called with each prefix
// of them, so the first key not given is the one named, and no operation
// runs.
TEST_F(Dispatcher, EveryCommandAndItsKeys) {
  // Written out by hand rather than derived from command_list(), so that a command added, dropped
  // or renamed, or a key read in another order, fails the comparison below. A new command needs
  // its row here too.
  const std::vector<std::pair<std::string, std::vector<std::string>>> surface = {
      {"get_settings", {}},
      {"save_settings", {"settings"}},
      {"launch_game", {}},
      {"list_mods", {}},
      {"import_mod", {"path"}},
      {"remove_mod", {"id"}},
      {"install_mod", {"id"}},
      {"uninstall_mod", {"id"}},
      {"get_library_path", {}},
      {"set_library_path", {"path", "moveFiles"}},
      {"get_config_path", {}},
      {"list_config_files", {}},
      {"list_mod_config_files", {"id"}},
      {"read_config_file", {"name"}},
      {"write_config_file", {"name", "contents"}},
      {"detect_game_path", {}},
      {"is_game_running", {}},
      {"open_path", {"path"}},
      {"get_plugins_path", {}},
      {"open_catalog_website", {}},
      {"get_bepinex_status", {}},
      {"install_bepinex", {}},
      {"open_bepinex_builds", {}},
      {"check_catalog_updates", {}},
      {"list_catalog_mods", {}},
      {"install_from_catalog", {"id"}},
      {"update_catalog_mod", {"id"}},
      {"check_app_update", {}},
      {"install_app_update", {}},
      {"check_nexus_updates", {}},
      {"link_nexus_mod", {"id", "input"}},
      {"unlink_nexus_mod", {"id"}},
      {"open_nexus_mod", {"id"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  // command_list() gives string views; copying them into strings gives both tables the same type,
  // so they can be compared directly.
  for (const auto& command : lib::command_list())
    listed.emplace_back(std::string(command.name),
                        std::vector<std::string>(command.keys.begin(), command.keys.end()));
  // Takes the list by value and so leaves the original alone. Only the rows are sorted: their
  // order in the table is free, but the order of keys within a row still counts.
  auto sorted = [](auto list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(sorted(listed), sorted(surface));

  // Encodes a text as JSON but leaves the string open, so that it can serve as a prefix of a
  // longer message. With the closing quotation mark kept, starts_with could match only a message
  // that ends there.
  auto quoted_start = [](const std::string& text) {
    std::string q = json::write(text, json::Style::Compact);
    q.pop_back();  // the closing quotation mark
    return q;
  };
  for (const auto& [name, keys] : surface) {
    if (keys.empty()) continue;
    // With a byte body no key can be looked up, so the error names the first key the command
    // reads, whatever the others are.
    auto bytes = call(name, std::nullopt);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(bytes->json, json::write("invalid args `" + keys[0] + "` for command `" + name +
                                           "`: command " + name + " expected a value for key " +
                                           keys[0] + " but the IPC call used a bytes payload",
                                       json::Style::Compact));
    // For set_library_path the calls are `{}` (path missing), `{"path":[[]]}` (path of the wrong
    // type), `{"path":"x"}` (moveFiles missing) and `{"path":"x","moveFiles":[[]]}` (moveFiles of
    // the wrong type).
    std::string given;  // the keys before `key`, each with a value of its kind
    for (const auto& key : keys) {
      auto missing = call(name, "{" + given + "}");
      EXPECT_FALSE(missing->ok) << name;
      EXPECT_EQ(missing->json,
                json::write("invalid args `" + key + "` for command `" + name + "`: command " +
                                name + " missing required key " + key,
                            json::Style::Compact));
      // A nested array is of no argument kind (a record's first field included).
      auto wrong = call(name, "{" + given + (given.empty() ? "" : ",") + "\"" + key + "\":[[]]}");
      EXPECT_FALSE(wrong->ok) << name;
      // Only the start is compared, because what follows "expected " depends on the kind of the
      // key: a string, a boolean or a record.
      EXPECT_TRUE(
          wrong->json.starts_with(quoted_start("invalid args `" + key + "` for command `" + name +
                                               "`: invalid type: sequence, expected ")))
          << wrong->json;
      // The value must be valid for its key, or the next round would report this key instead of
      // the following one. After the last key the full set is built but never sent, which is what
      // keeps every operation from running. A new key that is not a string, and is followed by
      // another, needs its own case here.
      given +=
          (given.empty() ? "\"" : ",\"") + key + "\":" + (key == "moveFiles" ? "true" : "\"x\"");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data));  // nothing ran
}

TEST_F(Dispatcher, ArgumentsOfCommandsWithoutArgumentsAreIgnored) {
  // The game path and the onboarding flag differ from the defaults, so an answer built from
  // defaults would not match.
  save({"/g", "https://c.example", "", true});
  const std::string expected =
      R"({"gamePath":"/g","catalogUrl":"https://c.example","libraryPath":"","onboardingComplete":true})";
  // The last inputs are not even an object, not JSON, or a byte body. A command that reads no key
  // must still succeed, so its arguments must not be parsed in a way that can fail.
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
  // `error` is plain text and is encoded as JSON at the comparison. The cases separate an absent
  // key from a bad value: an array has no keys, so it counts as missing, while an explicit null is
  // present and fails on its type.
  struct Case {
    std::string command;
    std::optional<std::string> args;
    std::string error;
  } cases[] = {
      {"open_path", "{}",
       "invalid args `path` for command `open_path`: command open_path missing required key path"},
      {"open_path", "[\"/x\"]",
       "invalid args `path` for command `open_path`: command open_path missing required key path"},
      {"open_path", R"({"path":null})",
       "invalid args `path` for command `open_path`: invalid type: null, expected a string"},
      {"open_path", R"({"path":5})",
       "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"},
      {"open_path", std::nullopt,
       "invalid args `path` for command `open_path`: command open_path expected a value for key "
       "path but the IPC call used a bytes payload"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"save_settings", std::nullopt,
       "invalid args `settings` for command `save_settings`: command save_settings expected a "
       "value for key settings but the IPC call used a bytes payload"},
      {"save_settings", R"({"settings":{"gamePath":1}})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, json::write(c.error, json::Style::Compact)) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));  // nothing was saved
}

TEST_F(Dispatcher, PathsWithANulAreRefusedBeforeAnyFileIsTouched) {
  // A path cut short at its NUL would name another file or folder.
  write_file(tmp / "real.zip", zip::testing::build_zip({{.name = "A.dll", .data = "a"}}));
  // This file exists and is a valid archive, so an import that stopped at the NUL would succeed
  // and be noticed. The NUL is added as std::string(1, '\0') because appending a literal that
  // begins with one would add nothing.
  const std::string real = (tmp / "real.zip").string();
  const std::string cut_folder = (tmp / "cut").string();
  auto quoted = [](const std::string& text) { return json::write(text, json::Style::Compact); };
  const std::string kRefused = "The path contains a NUL character.";
  struct Case {
    std::string command, args, error;
  } cases[] = {
      {"import_mod", R"({"path":)" + quoted(real + std::string(1, '\0') + "/other.zip") + "}",
       kRefused},
      {"set_library_path",
       R"({"path":)" + quoted(cut_folder + std::string(1, '\0') + "/more") +
           R"(,"moveFiles":false})",
       kRefused},
      {"open_path", R"({"path":)" + quoted(real + std::string(1, '\0')) + "}", kRefused},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok) << c.command;
    EXPECT_EQ(a->json, quoted(c.error)) << c.command;
  }
  // What a cut path would have left behind: the folder `cut` made as a library, or the archive
  // imported as `real.zip`. `other.zip` is the name that the uncut text would give.
  EXPECT_FALSE(std::filesystem::exists(tmp / "cut"));
  EXPECT_FALSE(std::filesystem::exists(data / "mods" / "real.zip"));
  EXPECT_FALSE(std::filesystem::exists(data / "mods" / "other.zip"));
}

TEST_F(Dispatcher, SettingsRoundTrip) {
  // Sends two known fields and an unknown one. The answer drops `extra` and fills the fields not
  // sent with an empty library path and false.
  auto saved =
      call("save_settings",
           R"({"settings":{"gamePath":"/g/","catalogUrl":"https://c.example/","extra":[1]}})");
  ASSERT_TRUE(saved && saved->ok) << saved->json;
  EXPECT_EQ(
      saved->json,
      R"({"gamePath":"/g/","catalogUrl":"https://c.example/","libraryPath":"","onboardingComplete":false})");
  // Reading back removes the trailing slash of the catalogue address, which the answer to the save
  // still had. The game path keeps its slash in both.
  auto loaded = call("get_settings");
  EXPECT_EQ(
      loaded->json,
      R"({"gamePath":"/g/","catalogUrl":"https://c.example","libraryPath":"","onboardingComplete":false})");
}

TEST_F(Dispatcher, GameFolderCommands) {
  EXPECT_EQ(call("detect_game_path")->json, "null");
  // Takes the second candidate, not the first, so detection has to go on past a folder without the
  // game. The call above has shown that no candidate matched beforehand.
  auto folder = manager::linux_game_path_candidates(tmp / "home")[1];
  // An empty file is enough: detection goes by the file's presence and not by its contents.
  write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  EXPECT_EQ(call("detect_game_path")->json, json::write(folder, json::Style::Compact));

  // "false" is a result and not a failure, so `ok` is checked apart from the value.
  auto running = call("is_game_running");
  EXPECT_TRUE(running->ok);
  EXPECT_EQ(running->json, "false");
}

TEST_F(Dispatcher, PluginsPathJoinsWithoutChecking) {
  // The join works on the text alone. A trailing slash is not doubled, an empty game path gives a
  // relative path, and two blanks are kept as a folder name rather than treated as empty.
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
  // The settings are read on every call, so a damaged file makes this command fail with the
  // parser's text instead of answering with a path made from defaults.
  auto broken = call("get_plugins_path");
  EXPECT_FALSE(broken->ok);
  EXPECT_EQ(broken->json, "\"EOF while parsing an object at line 1 column 1\"");
}

// The opener is the desktop's: a stand-in `xdg-open` on PATH records what it
// was given, one argument per line. open_path takes existing absolute local
// paths only, so nothing else (an option, an address, a path cut at a NUL)
// ever reaches the opener.
TEST_F(Dispatcher, OpenersStartTheDesktopHandler) {
  auto bin = tmp / "bin";
  auto log = tmp / "opened.txt";
  testing_support::write_recorder(bin / "xdg-open", log, "|");
  // The blanks, semicolon and tilde would be split or interpreted if the path went through a
  // shell. It has to arrive as one argument, which the single line ending in "|" shows.
  const std::string folder = (tmp / "a folder; rm -rf ~").string();
  std::filesystem::create_directories(folder);
  // `path_json` is raw JSON text, quotation marks included, which lets a case write the NUL as an
  // escape. An `answer` of "null" also marks the case as one that must succeed.
  struct Case {
    std::string path_json, answer;
  } cases[] = {
      {"\"" + folder + "\"", "null"},
      {"\"" + (tmp / "opened.txt").string() + "\"", "null"},
      {R"("-x")", R"("Only an absolute local path can be opened: '-x'")"},
      {R"("docs/readme.txt")", R"("Only an absolute local path can be opened: 'docs/readme.txt'")"},
      {R"("file:///etc/passwd")",
       R"("Only an absolute local path can be opened: 'file:///etc/passwd'")"},
      {R"("smb://server/share")",
       R"("Only an absolute local path can be opened: 'smb://server/share'")"},
      {R"("/etc/passwd\u0000 --help")", R"("The path contains a NUL character.")"},
      {R"("/no/such folder")", R"("Path '/no/such folder' does not exist.")"},
  };
  // The log has to exist before the calls, since it is itself one of the paths opened and
  // open_path refuses a path that does not exist.
  write_file(log, "");
  {
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    for (const auto& c : cases) {
      auto a = call("open_path", "{\"path\":" + c.path_json + "}");
      EXPECT_EQ(a->json, c.answer) << c.path_json;
      EXPECT_EQ(a->ok, c.answer == "null") << c.path_json;
    }
    auto b = call("open_catalog_website");
    EXPECT_EQ(b->json, "null");
  }
  // The opener runs detached: wait for its three lines.
  std::string opened = testing_support::wait_for_lines(log, 3);
  std::vector<std::string> lines;
  // Cuts the log at each newline, leaving the newline out: "a|\nb|\n" gives "a|" and "b|". Text
  // after the last newline is not taken.
  for (std::size_t at = 0, end; (end = opened.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(opened.substr(at, end - at));
  // Detached openers can finish in any order, so both lists are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  // The two accepted paths and the catalogue address. A refused path that still reached the opener
  // would add a line and break the equality.
  std::vector<std::string> expected = {folder + "|", (tmp / "opened.txt").string() + "|",
                                       "https://quillmarsh-mods.example|"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << opened;

  // No xdg-open can be found on this PATH. The root folder passes the path checks, so the error
  // comes from starting the program.
  ScopedEnv path("PATH", (tmp / "empty").string());
  auto missing = call("open_path", R"({"path":"/"})");
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->json, "\"program not found\"");
}

// ---- start-up ----

TEST_F(Dispatcher, StartUpFillsAnEmptyGamePathOnly) {
  auto folder = manager::linux_game_path_candidates(tmp / "home")[0];
  std::filesystem::create_directories(data);
  // Only a game path that is exactly empty is filled by detection. Two blanks count as a choice
  // already made and stay, although the game could be found.
  struct Case {
    std::string stored_game_path, after;
  } cases[] = {{"", folder}, {"  ", "  "}, {"/elsewhere", "/elsewhere"}};
  write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  for (const auto& c : cases) {
    // Saved anew for each case, because the start-up of the first case has stored the detected
    // folder.
    save({c.stored_game_path, "https://c.example", "", true});
    ASSERT_TRUE(lib::app_setup(app));
    // Compares the whole record, so a start-up that altered another field would fail as well. The
    // inner parentheses keep the commas of the braces from splitting the macro's arguments.
    EXPECT_EQ(manager::get_settings(app).value(),
              (manager::Settings{c.after, "https://c.example", "", true}));
  }
}

// Without the game, a later start detects again, finds nothing and leaves
// both files as the first start wrote them.
TEST_F(Dispatcher, StartUpWithoutTheGameWritesNothing) {
  ASSERT_TRUE(lib::app_setup(app));
  const auto files = {data / "settings.json", data / "registry.json"};
  // Identities are compared instead of contents, since writing the same text again would leave the
  // contents equal and go unnoticed.
  std::vector<platform::FileIdentity> first;
  // Taking the value also requires both files to exist after the first start.
  for (const auto& file : files) first.push_back(platform::file_identity(file).value());
  ASSERT_TRUE(lib::app_setup(app));
  std::vector<platform::FileIdentity> second;
  for (const auto& file : files) second.push_back(platform::file_identity(file).value());
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager::get_settings(app)->gamePath, "");
}

TEST_F(Dispatcher, StartUpFailureText) {
  std::filesystem::create_directories(data);
  // The parser takes the "n" as the start of `null` and fails at the "o", hence column 2 in the
  // message.
  write_file(data / "settings.json", "nope");
  auto ready = lib::app_setup(app);
  ASSERT_FALSE(ready);
  EXPECT_EQ(lib::setup_failure_text(ready.error()),
            "Failed to setup app: error encountered during setup hook: expected ident at line 1 "
            "column 2");
  // The unreadable settings stay as they were, so the user can still repair them, and start-up
  // stops before it creates the registry.
  EXPECT_EQ(read_file(data / "settings.json"), "nope");
  EXPECT_FALSE(std::filesystem::exists(data / "registry.json"));

  // A data folder that cannot be made: nothing else is tried.
  write_file(tmp / "a-file", "");
  // The parent of the new data folder is a regular file, so making the folder fails with "Not a
  // directory". `data` still points to the earlier folder.
  ScopedEnv blocked{"XDG_DATA_HOME", (tmp / "a-file" / "data").string()};
  auto no_folder = lib::app_setup(app);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(
      lib::setup_failure_text(no_folder.error()),
      "Failed to setup app: error encountered during setup hook: Not a directory (os error 20)");
}

// A write killed half-way leaves its temporary file; the next start removes
// it from the data folder, the library and the download folder, and nothing
// else.
TEST_F(Dispatcher, StartUpRemovesLeftoverTemporaryFiles) {
  save({"/elsewhere", "https://c.example", (tmp / "library").string(), true});
  // A temporary name is the target's name, then `.qmm-tmp-`, a process id and a number. The id
  // used is that of this very process, which also runs app_setup.
  const std::string own = std::to_string(::getpid());
  const auto leftovers = {data / ("settings.json.qmm-tmp-" + own + "-1"),
                          tmp / "library" / ("a.zip.qmm-tmp-" + own + "-2"),
                          data / "cache" / ("1700000000-m1.zip.qmm-tmp-" + own + "-3")};
  for (const auto& path : leftovers) write_file(path, "partial");
  // The finished files sit beside the leftovers and lack only the suffix, so a clean-up that
  // matched too broadly would delete them.
  write_file(tmp / "library" / "a.zip", "zip");
  write_file(data / "cache" / "1700000000-m2.zip", "a finished download");
  ASSERT_TRUE(lib::app_setup(app));
  for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(tmp / "library" / "a.zip"));
  EXPECT_TRUE(std::filesystem::exists(data / "cache" / "1700000000-m2.zip"));
  EXPECT_EQ(manager::get_settings(app)->gamePath, "/elsewhere");
}

// ---- qmm-invoke ----

TEST_F(Dispatcher, InvokeToolAnswersAsTheDispatcher) {
  // The exit status tells the outcomes apart: 0 for a result, 1 for an error answer, 2 for a name
  // that is not a command. The last is printed as plain text and not as a JSON string.
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"--setup get_settings", 0,
       R"({"gamePath":"","catalogUrl":"https://www.quillmarsh-mods.example","libraryPath":"","onboardingComplete":false})"
       "\n"},
      {"detect_game_path", 0, "null\n"},
      {"save_settings '{}'", 1,
       "\"invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings\"\n"},
      {"Get_settings", 2, "Command Get_settings not found\n"},
  };
  for (const auto& c : cases) {
    auto r = run_invoke(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Only the first row passes `--setup`, and it is start-up that writes the empty registry found
  // here.
  EXPECT_EQ(read_file(data / "registry.json"), "{\n  \"mods\": []\n}");
}

// ---- the mod library, end to end through qmm-invoke ----

TEST_F(Dispatcher, LibraryCommandArguments) {
  // All of these fail while the arguments are read, so no mod or library is needed. An empty path
  // is still a string: in the row with `"path":""` reading goes on and the error names moveFiles.
  struct Case {
    std::string command, args, error;
  } cases[] = {
      {"install_mod", "{}",
       "invalid args `id` for command `install_mod`: command install_mod missing required key id"},
      {"uninstall_mod", R"({"id":1})",
       "invalid args `id` for command `uninstall_mod`: invalid type: integer `1`, expected a "
       "string"},
      {"remove_mod", "[]",
       "invalid args `id` for command `remove_mod`: command remove_mod missing required key id"},
      {"import_mod", R"({"id":"x"})",
       "invalid args `path` for command `import_mod`: command import_mod missing required key "
       "path"},
      {"set_library_path", "{}",
       "invalid args `path` for command `set_library_path`: command set_library_path missing "
       "required key path"},
      {"set_library_path", R"({"path":"","moveFiles":"yes"})",
       "invalid args `moveFiles` for command `set_library_path`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"install_from_catalog", R"({"id":null})",
       "invalid args `id` for command `install_from_catalog`: invalid type: null, expected a "
       "string"},
      {"update_catalog_mod", R"({"mod":"x"})",
       "invalid args `id` for command `update_catalog_mod`: command update_catalog_mod missing "
       "required key id"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok) << c.command;
    EXPECT_EQ(a->json, json::write(c.error, json::Style::Compact)) << c.command;
  }
}

TEST_F(Dispatcher, ImportEnableDisableRemoveThroughTheTool) {
  auto game = tmp / "QuillMarsh";
  write_file(game / "QuillMarsh.exe", "exe");
  std::filesystem::create_directories(game / "BepInEx" / "plugins");
  auto picked = tmp / "Downloads" / "My Mod.zip";
  // Method 8 is deflate, so installing has to decompress the entries. Both lie under one top
  // folder, which must reappear below the plugins folder.
  write_file(picked,
             zip::testing::build_zip({{.name = "MyMod/MyMod.dll", .data = "dll", .method = 8},
                                      {.name = "MyMod/lang/en.json", .data = "{}", .method = 8}}));
  // The command line passes through a shell, so the JSON is quoted to keep its quotation marks and
  // blanks intact.
  auto tool = [](const std::string& command, const std::string& args) {
    return run_invoke(command + " " + testing_support::shell_quote(args));
  };
  auto library = data / "mods";
  auto zip_path = (library / "My Mod.zip").string();
  // The expected beginning of the mod's JSON, in exact field order. "My Mod.zip" gives the name
  // "My Mod" and the id "my-mod", and the size is that of the archive, not of its contents.
  std::string entry_start = R"({"id":"my-mod","name":"My Mod","zipFile":"My Mod.zip","zipPath":")" +
                            zip_path + R"(","sizeBytes":)" +
                            std::to_string(std::filesystem::file_size(picked));

  ASSERT_EQ(run_invoke("--setup get_library_path").out,
            json::write(library.string(), json::Style::Compact) + "\n");
  // Every later step depends on this save: the tool calls share nothing but the files on disk, and
  // install_mod takes the game folder from the settings.
  ASSERT_EQ(tool("save_settings", R"({"settings":{"gamePath":")" + game.string() + R"("}})").status,
            0);

  auto imported = tool("import_mod", R"({"path":")" + picked.string() + R"("})");
  EXPECT_EQ(imported.status, 0) << imported.out;
  // rfind with position 0 can match only at the start, so this is a prefix test. The fields after
  // installedPaths are left open.
  EXPECT_EQ(imported.out.rfind(
                entry_start + R"(,"installed":false,"installedAt":null,"installedPaths":[],)", 0),
            0u)
      << imported.out;
  auto listed = run_invoke("list_mods");
  // Strips the newline the tool prints and wraps the entry in brackets: the list must hold this
  // one mod, written exactly as the import answered.
  EXPECT_EQ(listed.out, "[" + imported.out.substr(0, imported.out.size() - 1) + "]\n");

  auto enabled = tool("install_mod", R"({"id":"my-mod"})");
  EXPECT_EQ(enabled.status, 0) << enabled.out;
  EXPECT_NE(enabled.out.find(R"("installed":true,)"), std::string::npos) << enabled.out;
  EXPECT_NE(
      enabled.out.find(
          R"("installedPaths":["BepInEx/plugins/MyMod/MyMod.dll","BepInEx/plugins/MyMod/lang/en.json"])"),
      std::string::npos)
      << enabled.out;
  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "MyMod" / "MyMod.dll"), "dll");
  auto twice = tool("install_mod", R"({"id":"my-mod"})");
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.out, "\"Mod is already installed. Uninstall it first to reinstall.\"\n");

  auto disabled = tool("uninstall_mod", R"({"id":"my-mod"})");
  EXPECT_EQ(disabled.status, 0) << disabled.out;
  // Disabling must restore the entry completely, with installedAt null and no installed paths, so
  // the text equals the import's answer byte for byte.
  EXPECT_EQ(disabled.out, imported.out);
  // The mod's own folder goes once its files are removed, but the plugins folder, which was there
  // before the mod, must remain.
  EXPECT_FALSE(std::filesystem::exists(game / "BepInEx" / "plugins" / "MyMod"));
  EXPECT_TRUE(std::filesystem::exists(game / "BepInEx" / "plugins"));

  auto removed = tool("remove_mod", R"({"id":"my-mod"})");
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "null\n");
  EXPECT_EQ(run_invoke("list_mods").out, "[]\n");
  // Removing a mod must not touch the archive the user picked, which lies outside the library.
  EXPECT_TRUE(std::filesystem::exists(picked));
  EXPECT_EQ(read_file(data / "registry.json"), "{\n  \"mods\": []\n}");

  // No mods are left at this point, so this checks that the new path is stored, not that archives
  // are moved.
  auto moved =
      tool("set_library_path", R"({"path":")" + (tmp / "lib2").string() + R"(","moveFiles":true})");
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_NE(moved.out.find(R"("libraryPath":")" + (tmp / "lib2").string() + "\""),
            std::string::npos)
      << moved.out;
}

// ---- configuration files and the Play button, through qmm-invoke ----

TEST_F(Dispatcher, ConfigEditorAndLaunchThroughTheTool) {
  auto game = tmp / "QuillMarsh";
  auto config = game / "BepInEx" / "config";
  write_file(game / "QuillMarsh.exe", "exe");
  // These are five bytes, the size listed below, and the CR LF must come back unchanged when the
  // file is read.
  write_file(config / "Mod.cfg", "a=1\r\n");
  save({game.string(), "https://c.example", "", true});
  auto tool = [](const std::string& command, const std::string& args) {
    return run_invoke(command + " " + testing_support::shell_quote(args));
  };
  auto quoted = [](const std::string& text) {
    return json::write(text, json::Style::Compact) + "\n";
  };

  // The rows run in order and build on each other: the listing and the first read need the
  // original file, and the last read expects what the successful write left. A name is trimmed of
  // blanks, but one that leads out of the folder is refused.
  struct Case {
    std::string command, args;
    int status;
    std::string out;
  } cases[] = {
      {"get_config_path", "{}", 0, quoted(config.string())},
      {"list_config_files", "{}", 0,
       R"([{"name":"Mod.cfg","sizeBytes":5}])"
       "\n"},
      {"read_config_file", R"({"name":" Mod.cfg "})", 0, quoted("a=1\r\n")},
      {"read_config_file", R"({"name":"../x.cfg"})", 1, quoted("Invalid config file name.")},
      {"write_config_file", R"({"name":"Mod.cfg"})", 1,
       quoted("invalid args `contents` for command `write_config_file`: command write_config_file "
              "missing required key contents")},
      {"write_config_file", R"({"name":"Mod.cfg","contents":"b = 2\n"})", 0, "null\n"},
      {"read_config_file", R"({"name":"Mod.cfg"})", 0, quoted("b = 2\n")},
      {"list_mod_config_files", R"({"id":"nope"})", 1, quoted("Mod 'nope' not found")},
      {"list_mod_config_files", "{}", 1,
       quoted("invalid args `id` for command `list_mod_config_files`: command "
              "list_mod_config_files missing required key id")},
  };
  for (const auto& c : cases) {
    auto r = tool(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.args;
    EXPECT_EQ(r.out, c.out) << c.command << " " << c.args;
  }

  // Play without a Steam client: the launch address goes to the desktop's opener.
  for (const char* system_client : {"/usr/bin/steam", "/usr/games/steam"})
    if (std::filesystem::exists(system_client)) GTEST_SKIP() << "a real Steam client is installed";
  // Reached only when neither client path exists. GTEST_SKIP returns from the whole test, but the
  // configuration checks above have run by then.
  auto log = tmp / "opened.txt";
  testing_support::write_recorder(tmp / "bin" / "xdg-open", log);
  ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  auto launched = run_invoke("launch_game");
  EXPECT_EQ(launched.status, 0) << launched.out;
  EXPECT_EQ(launched.out, "null\n");
  // The tool may exit before the detached opener has written its line, so the log is waited for
  // and not read at once.
  EXPECT_EQ(testing_support::wait_for_lines(log, 1),
            "steam://rungameid/" + std::string(manager::STEAM_APP_ID) + "\n");
}

}  // namespace
