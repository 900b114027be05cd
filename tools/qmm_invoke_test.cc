// qmm-invoke as a newcomer meets it: its help, and ARGS_JSON that is not JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "lib/dispatcher.h"
#include "platform/platform.h"
#include "testing.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class InvokeTool : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "data").string()};
  std::filesystem::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";

  struct Run {
    int status;
    std::string out, err;
  };
  // Runs the tool with `args` (shell words) and keeps its two streams apart.
  Run run(const std::string& args) {
    auto tool = testing_support::build_dir() / "qmm-invoke";
    std::string command =
        tool.string() + " " + args + " >" + (tmp / "out").string() + " 2>" + (tmp / "err").string();
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(tmp / "out"),
            read_file(tmp / "err")};
  }
};

// The game-running check as a player's program makes it sees every process on
// the machine; QMM_PROCESS_SCOPE narrows it to the processes started under
// the same token.
TEST_F(InvokeTool, GameRunningCheckSeesTheProcessesOfItsScope) {
  testing_support::SleepingProcess game(tmp / "game" / "QuillMarsh.exe");
  ASSERT_TRUE(game.wait_until([] { return platform::is_process_running("quillmarsh.exe"); }));
  const std::string own = std::getenv("QMM_PROCESS_SCOPE");
  struct Case {
    std::string env;
    std::string answer;
  } cases[] = {
      {"env -u QMM_PROCESS_SCOPE", "true\n"},  // unset: every process
      {"env QMM_PROCESS_SCOPE=", "true\n"},    // empty: the same
      {"env QMM_PROCESS_SCOPE=" + testing_support::shell_quote(own), "true\n"},
      {"env QMM_PROCESS_SCOPE=elsewhere", "false\n"},
  };
  for (const auto& c : cases) {
    std::string command = c.env + " " + (testing_support::build_dir() / "qmm-invoke").string() +
                          " is_game_running >" + (tmp / "out").string();
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.env;
    EXPECT_EQ(read_file(tmp / "out"), c.answer) << c.env;
  }
}

// The usage, then one line per command: its name and its argument keys.
TEST_F(InvokeTool, HelpListsEveryCommandWithItsKeys) {
  auto help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty()) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: qmm-invoke [--setup] COMMAND [ARGS_JSON]\n"))
      << help.out;

  auto bare = run("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, help.out);
  EXPECT_TRUE(bare.out.empty());

  std::string listing = help.out.substr(help.out.find("Commands and their argument keys:\n"));
  std::istringstream lines(listing);
  std::string line;
  std::getline(lines, line);
  auto commands = lib::command_list();
  ASSERT_FALSE(commands.empty());
  for (const auto& command : commands) {
    ASSERT_TRUE(std::getline(lines, line)) << command.name;
    std::istringstream words(line);
    std::string name, keys, key;
    words >> name;
    EXPECT_EQ(name, command.name);
    std::vector<std::string> listed;
    while (words >> key) listed.push_back(key.ends_with(",") ? key.substr(0, key.size() - 1) : key);
    EXPECT_EQ(listed, std::vector<std::string>(command.keys.begin(), command.keys.end())) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// The table's keys are the ones the handlers read: a call with a byte body
// (no JSON at all) is refused at the first listed key, before anything runs.
TEST_F(InvokeTool, ListedKeysAreTheOnesRead) {
  manager::AppHandle app;
  for (const auto& command : lib::command_list()) {
    if (command.keys.empty()) continue;  // would run the command
    auto answer = lib::invoke_handler(app, {std::string(command.name), std::nullopt});
    ASSERT_TRUE(answer) << command.name;
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->json.starts_with("\"invalid args `" + std::string(command.keys[0]) +
                                         "` for command `" + std::string(command.name) + "`: "))
        << answer->json;
  }
}

// Text that is not JSON is the tool's own error, with the reader's position,
// and no command runs (--setup would have made the data folder).
TEST_F(InvokeTool, ArgsThatAreNotJsonStopBeforeAnyCommand) {
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"(--setup save_settings '{"settings":{"gamePath":"/g"}')",
       "EOF while parsing an object at line 1 column 29"},
      {"--setup get_settings 'not json'", "expected ident at line 1 column 2"},
      {"--setup get_settings ''", "EOF while parsing a value at line 1 column 0"},
      {"--setup no_such_command '{\n\"a\" 1}'", "expected `:` at line 2 column 5"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "qmm-invoke: ARGS_JSON is not valid JSON: " + c.error + "\n") << c.args;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(std::filesystem::exists(data)) << c.args;
  }
}

// A path holding NUL (\u0000 in the JSON) is refused by save_settings.
TEST_F(InvokeTool, SaveSettingsRefusesNulInPaths) {
  auto r = run(R"(save_settings '{"settings":{"gamePath":"/games/QM\u0000/other"}}')");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"gamePath contains a NUL character, which no file path can hold\"\n");
  r = run(R"(save_settings '{"settings":["/games/QM","https://c.example","/mods\u0000"]}')");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"libraryPath contains a NUL character, which no file path can hold\"\n");
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
}

}  // namespace
