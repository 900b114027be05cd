// Whole qmm-invoke processes changing one data folder: killed part-way, or
// two at once. Nothing the player had may be lost either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "manager/journal.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_invoke;
using testing_support::shell_quote;
using testing_support::snapshot;
using testing_support::write_file;

// Whether `dir` holds a trash folder of an operation (".qmm-trash-…",
// "journal-trash-…").
bool holds_trash(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".qmm-trash-") || name.starts_with("journal-trash-")) return true;
  }
  return false;
}

// `text` with its last four bytes set so that its CRC-32 is `crc`: the CRC
// is affine in the message's bits, so those 32 bits are solved for.
std::string with_crc(std::string text, std::uint32_t crc) {
  const std::size_t at = text.size() - 4;
  auto crc_with = [&](std::uint32_t last) {
    for (int i = 0; i < 4; ++i) text[at + i] = static_cast<char>(last >> (8 * i));
    return zip::testing::crc_of(text);
  };
  const std::uint32_t base = crc_with(0);
  // pivots[b]: a sum of columns whose highest set bit is b, and which
  // of the last bits it takes.
  std::pair<std::uint32_t, std::uint32_t> pivots[32] = {};
  for (int j = 0; j < 32; ++j) {
    std::uint32_t value = crc_with(1u << j) ^ base, bits = 1u << j;
    for (int b = 31; b >= 0 && value; --b) {
      if (!(value >> b & 1)) continue;
      if (!pivots[b].first) {
        pivots[b] = {value, bits};
        break;
      }
      value ^= pivots[b].first;
      bits ^= pivots[b].second;
    }
  }
  std::uint32_t want = crc ^ base, last = 0;
  for (int b = 31; b >= 0; --b)
    if (want >> b & 1) {
      want ^= pivots[b].first;
      last ^= pivots[b].second;
    }
  crc_with(last);
  return text;
}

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

  // The marker folder the interrupted operation's journal names.
  std::string journal_marker() {
    std::string text = read_file(data / "operation.journal");
    auto head = json::read_text<manager::JournalStep>(text.substr(0, text.find('\n')));
    return head ? head->to_root : std::string();
  }

  // The way out a refusal that waits for the game folder names: the drop,
  // by the full path of the qmm-invoke that answered.
  std::string drop_text(const std::string& what) {
    return "If that folder is gone for good, run '" +
           fs::canonical(testing_support::build_dir() / "qmm-invoke").string() +
           "' --drop-interrupted-change: the interrupted " + what +
           " is then forgotten without touching any game folder, and the files it had saved "
           "from that folder are kept in '" +
           (data / "backups").string() + "' under a name ending in '.kept-<time>'.";
  }

  // The refusal of a game folder that holds none of what the interrupted
  // `what` wrote.
  std::string foreign_text(const std::string& what) {
    const std::string marker = journal_marker();
    return "The game folder '" + game.string() + "' of an interrupted " + what +
           " holds none of what it wrote (its folder '" + marker +
           "' is not there): it is another folder put in its place, or a drive not mounted "
           "yet. Nothing was changed. Put the folder that was changed back at '" +
           game.string() + "' (a copy of it will do), then start the program again or retry. " +
           drop_text(what);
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
// before the command. A game-root mod that overwrites the game's files,
// plug-in mods (one whose folder goes whole, one whose folder holds a file
// written at run time), and a zip that names a game file twice with other
// bytes each time (as tools that append to a zip leave it), killed after
// each of its steps, installed and uninstalled.
TEST_F(Writers, AKilledCommandIsPutBackAtTheNextStart) {
  put_mod("Plain", 40);
  put_mod("Busy", 40);
  put_mod("Root", 30,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8},
           {.name = "BepInEx/config/root.cfg", .data = "cfg", .method = 8}});
  put_mod("Twice", 2,
          {{.name = "winhttp.dll", .data = "the first proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "twice's loader", .method = 8},
           {.name = "winhttp.dll", .data = "the second, longer proxy", .method = 8}});
  const std::vector<int> some = {1, 2, 3, 5, 9, 17, 33};
  std::vector<int> each(40);
  std::iota(each.begin(), each.end(), 1);
  // Each install, once done, leaves the mod installed for its uninstall.
  const struct {
    std::string id, command;
    const std::vector<int>& cut_points;  // after how many steps
  } cases[] = {{"plain", "install_mod", some},   {"busy", "install_mod", some},
               {"root", "install_mod", some},    {"twice", "install_mod", each},
               {"plain", "uninstall_mod", some}, {"busy", "uninstall_mod", some},
               {"root", "uninstall_mod", some},  {"twice", "uninstall_mod", each}};
  for (const auto& [id, command, cut_points] : cases) {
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
      EXPECT_FALSE(holds_trash(game));
      EXPECT_FALSE(holds_trash(data));
    };
    int kills = 0;
    bool done = false;
    for (int steps : cut_points) {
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
  EXPECT_FALSE(holds_trash(game));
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

// Killed part-way, then started with the game folder away (a moved folder,
// a drive not there yet), an empty folder in its place (a mount point not
// mounted yet) or another game folder at its path (a reinstall, another
// drive): nothing is touched, the journal and the saved originals stay,
// changing commands refuse naming the folder and reading ones work. With the
// folder back, the next start puts everything back.
TEST_F(Writers, AGameFolderAwayAtTheNextStartKeepsEverything) {
  put_mod("Root", 5,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8}});
  const auto before = state();
  const std::string prefix = "The game folder '" + game.string() + "' of an interrupted install ";
  enum class InPlace { kNothing, kEmptyFolder, kAnotherGame };
  const std::pair<InPlace, std::string> cases[] = {
      {InPlace::kNothing,
       prefix +
           "is not there. Nothing was put back yet: connect or put back that folder, "
           "then start the program again or retry. " +
           drop_text("install")},
      {InPlace::kEmptyFolder,
       prefix +
           "holds no QuillMarsh.exe. Nothing was put back yet: connect or put back "
           "that folder, then start the program again or retry. " +
           drop_text("install")},
      {InPlace::kAnotherGame, ""}};  // the marker's refusal, once the marker is known
  for (const auto& [in_place, refusal] : cases) {
    SCOPED_TRACE(static_cast<int>(in_place));
    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", "12");
      ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 86);
    }
    const auto interrupted = state();
    ASSERT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "root's loader");
    fs::rename(game, tmp / "away");
    if (in_place == InPlace::kEmptyFolder) fs::create_directories(game);
    if (in_place == InPlace::kAnotherGame) {
      write_file(game / "QuillMarsh.exe", "another exe");
      write_file(game / "winhttp.dll", "another proxy");
      write_file(game / "BepInEx" / "core" / "loader.dll", "another loader");
      write_file(game / "BepInEx" / "plugins" / "Root" / "f0.dll", "another plug-in");
    }
    const auto stranger = snapshot(game);
    EXPECT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_TRUE(fs::exists(data / "operation.journal"));
    auto refused = tool("install_mod", R"({"id":"root"})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, json::write(refusal.empty() ? foreign_text("install") : refusal,
                                       json::Style::Compact) +
                               "\n");
    EXPECT_EQ(run_invoke("list_mods").status, 0);
    EXPECT_EQ(snapshot(game), stranger);
    if (in_place != InPlace::kNothing) fs::remove_all(game);
    fs::rename(tmp / "away", game);
    EXPECT_EQ(state(), interrupted);
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_EQ(state(), before);
  }
}

// The game folder is known by what it holds. Killed part-way, then started
// with the folder copied back in its place (new inodes, as after a restore
// from a backup; a remount changes the device number, which is read no more
// than the inode), with the newest files it was making cut short (a true
// beginning of their bytes, or nothing), the file it replaced or put back
// last found empty (what a power cut leaves), or one of its new files
// replaced by the player's own, longer or shorter: the next start puts
// everything back, bytes and modes, and leaves only the player's file; the
// next install works.
TEST_F(Writers, AGameFolderCopiedBackIsPutBackWhole) {
  put_mod("Root", 12,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8}});
  enum class Then {
    kAsLeft,
    kCutShort,
    kEmptyReplaced,
    kPlayersFile,
    kPlayersShorterFile,
    kPlayersFileOfTheSameSum
  };
  struct Case {
    std::string command;
    int steps;
    Then then;
  } cases[] = {{"install_mod", 3, Then::kAsLeft},
               {"install_mod", 9, Then::kAsLeft},
               {"install_mod", 20, Then::kCutShort},
               {"install_mod", 20, Then::kEmptyReplaced},
               {"install_mod", 26, Then::kAsLeft},
               {"install_mod", 26, Then::kPlayersFile},
               {"install_mod", 26, Then::kPlayersShorterFile},
               {"install_mod", 26, Then::kPlayersFileOfTheSameSum},
               {"uninstall_mod", 4, Then::kAsLeft},
               {"uninstall_mod", 4, Then::kEmptyReplaced},
               {"uninstall_mod", 14, Then::kAsLeft},
               {"uninstall_mod", 19, Then::kEmptyReplaced}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " killed after " + std::to_string(c.steps) + " steps, then " +
                 std::to_string(static_cast<int>(c.then)));
    if (c.command == "uninstall_mod") {
      ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
    }
    auto before = state();
    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(c.steps));
      ASSERT_EQ(tool(c.command, R"({"id":"root"})").status, 86);
    }
    // The files the install noted last: what a kill in the middle of their
    // writes, or a power cut, leaves cut short.
    // The files it replaced (install) or put back (uninstall), last one last.
    std::vector<std::string> made, replaced;
    std::uint64_t last_made_size = 0;  // as noted: the file may not be written yet
    std::string last_made_sum;
    std::istringstream lines(read_file(data / "operation.journal"));
    for (std::string line; std::getline(lines, line);) {
      auto step = json::read_text<manager::JournalStep>(line);
      if (step && step->op == "create" && step->root == "game") {
        made.push_back(step->path);
        last_made_size = std::stoull(step->sum);
        last_made_sum = step->sum;
      }
      if (step && (step->op == "overwrite" || step->op == "restore") && step->root == "game")
        replaced.push_back(step->path);
    }
    if (c.then == Then::kCutShort) {
      ASSERT_GE(made.size(), 2u);
      write_file(game / made.back(), "");
      write_file(game / made[made.size() - 2], "Roo");
    }
    if (c.then == Then::kEmptyReplaced) {
      ASSERT_FALSE(replaced.empty());
      ASSERT_NE(snapshot(game)[replaced.back()], before[replaced.back()]);
      write_file(game / replaced.back(), "");
    }
    std::string players;  // a file the player put where the mod's was
    if (c.then == Then::kPlayersFile || c.then == Then::kPlayersShorterFile ||
        c.then == Then::kPlayersFileOfTheSameSum) {
      ASSERT_FALSE(made.empty());
      players = made.back();
      std::string own = c.then == Then::kPlayersFile ? "the player's own" : "mine";
      if (c.then == Then::kPlayersFileOfTheSameSum) {
        // Other bytes of the same length and CRC-32 as the mod's file.
        const std::uint32_t crc =
            std::stoul(last_made_sum.substr(last_made_sum.find(':') + 1), nullptr, 16);
        own = with_crc(std::string(last_made_size, '#'), crc);
        ASSERT_EQ(manager::content_sum(own.size(), zip::testing::crc_of(own)), last_made_sum);
      }
      ASSERT_EQ(last_made_size > own.size(), c.then == Then::kPlayersShorterFile);
      write_file(game / players, own);
      before[players] = "420 " + own;
    }
    fs::rename(game, tmp / "away");
    fs::copy(tmp / "away", game, fs::copy_options::recursive);
    fs::remove_all(tmp / "away");
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_FALSE(holds_trash(game));
    // Folders the install made outside the plug-ins stay, as after an uninstall.
    auto after = state();
    for (fs::path dir = fs::path(players).parent_path(); !dir.empty(); dir = dir.parent_path())
      before[dir.string() + "/"] = after[dir.string() + "/"];
    EXPECT_EQ(after, before);
    if (c.command == "install_mod") {
      if (!players.empty()) fs::remove(game / players);
      ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
    }
    ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 0);
    fs::remove_all(game / "Root");  // left by the uninstall: each case starts afresh
  }
}

// A roll-back looks before it changes anything. An uninstall of a game-root
// mod killed after each of its steps; where it had removed a folder of the
// mod, a file of the player's put in that folder's place: the start that
// finds it changes nothing (an original the uninstall put back stays in
// place) and the refusal names the file; once it is moved away, the next
// start puts everything back.
TEST_F(Writers, ARollBackThatWouldBeBlockedChangesNothing) {
  put_mod("Root", 0,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/plugins/Root/Sub/a.dll", .data = "a", .method = 8},
           {.name = "BepInEx/plugins/Root/b.dll", .data = "b", .method = 8}});
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  const auto installed = state();
  const fs::path folder = game / "BepInEx" / "plugins" / "Root";
  const fs::path sub = folder / "Sub";
  auto everything = [&] { return std::pair(snapshot(game), snapshot(data)); };
  int blocked = 0;
  bool done = false;
  for (int steps = 1; steps < 60 && !done; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
      auto run = tool("uninstall_mod", R"({"id":"root"})");
      if ((done = run.status == 0)) break;
      ASSERT_EQ(run.status, 86) << run.out;
    }
    if (!fs::exists(sub)) {
      ++blocked;
      write_file(sub, "the player's");
      const auto before = everything();
      EXPECT_EQ(run_invoke("--setup get_settings").status, 0);
      EXPECT_EQ(everything(), before);
      auto refused = tool("install_mod", R"({"id":"root"})");
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out,
                json::write("Could not undo the interrupted change of '" + sub.string() +
                                "': it holds neither the original nor what the change wrote; "
                                "move it out of the way so that the original can go back. "
                                "Nothing was changed: the saved copies and '" +
                                (data / "operation.journal").string() +
                                "' are kept, and the next start or change of mods tries again.",
                            json::Style::Compact) +
                    "\n");
      EXPECT_EQ(everything(), before);
      fs::remove(sub);
    }
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_EQ(state(), installed);
  }
  EXPECT_TRUE(done);
  EXPECT_GE(blocked, 2);
}

// The refusal's way out runs as shown, pasted into a POSIX shell, whatever
// the program's folder is called: here one whose name holds a quote.
TEST_F(Writers, TheDropLineRunsAsShown) {
  put_mod("Root", 3, {{.name = "winhttp.dll", .data = "root's proxy", .method = 8}});
  const fs::path tools = tmp / "the player's tools";
  fs::create_directories(tools);
  fs::copy_file(testing_support::build_dir() / "qmm-invoke", tools / "qmm-invoke");
  {
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", "8");
    ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 86);
  }
  fs::rename(game, tmp / "away");
  auto refused = testing_support::run_shell(shell_quote((tools / "qmm-invoke").string()) +
                                                " install_mod " + shell_quote(R"({"id":"root"})"),
                                            false);
  EXPECT_EQ(refused.status, 1);
  auto text = json::read_text<std::string>(refused.out);
  ASSERT_TRUE(text) << refused.out;
  const std::string lead = "If that folder is gone for good, run ";
  const std::string tail = " --drop-interrupted-change";
  const std::size_t from = text->find(lead), to = text->find(tail);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << *text;
  const std::string line = text->substr(from + lead.size(), to + tail.size() - from - lead.size());
  auto dropped = testing_support::run_shell("sh -c " + shell_quote(line), false);
  EXPECT_EQ(dropped.status, 0) << line << "\n" << dropped.out;
  EXPECT_EQ(dropped.out, "null\n");
  EXPECT_FALSE(fs::exists(data / "operation.journal"));
}

// Another game put at the path after a crash (a reinstall), holding files of
// its own where the mod's were: nothing there is touched, the journal and
// the saved originals stay, and the refusal names the way out. Dropping the
// interrupted change then leaves that folder as it is and keeps the old
// folder's originals aside; the new folder's own mods work as usual.
TEST_F(Writers, AnotherGameAtThePathIsLeftAloneUntilTheChangeIsDropped) {
  put_mod("Root", 5,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8}});
  const std::string registry_before = read_file(data / "registry.json");
  {
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", "12");
    ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 86);
  }
  const auto saved = snapshot(data / "backups");
  ASSERT_FALSE(saved.empty());
  const std::string refusal = foreign_text("install");
  // Nothing to drop while the changed folder is in place.
  auto kept = run_invoke("--drop-interrupted-change");
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out,
            json::write("The game folder '" + game.string() +
                            "' of the interrupted install is in place: start the program again "
                            "or retry, and it is put back there. Nothing was dropped.",
                        json::Style::Compact) +
                "\n");
  fs::remove_all(game);
  write_file(game / "QuillMarsh.exe", "another exe");
  write_file(game / "winhttp.dll", "another proxy");
  write_file(game / "BepInEx" / "core" / "loader.dll", "root's loader");  // the same bytes
  write_file(game / "Root" / "part0" / "f0.dll", "Root file 0");
  write_file(game / "BepInEx" / "plugins" / "Root" / "own.dll", "another plug-in");
  const auto stranger = snapshot(game);
  for (const char* command : {"--setup get_settings", "install_mod '{\"id\":\"root\"}'"}) {
    SCOPED_TRACE(command);
    auto refused = run_invoke(command, false);
    if (std::string_view(command).starts_with("--setup")) {
      EXPECT_EQ(refused.status, 0);
    } else {
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, json::write(refusal, json::Style::Compact) + "\n");
    }
    EXPECT_EQ(snapshot(game), stranger);
    EXPECT_TRUE(fs::exists(data / "operation.journal"));
    EXPECT_EQ(snapshot(data / "backups"), saved);
  }
  auto dropped = run_invoke("--drop-interrupted-change");
  EXPECT_EQ(dropped.status, 0) << dropped.out;
  EXPECT_EQ(dropped.out, "null\n");
  EXPECT_FALSE(fs::exists(data / "operation.journal"));
  EXPECT_FALSE(holds_trash(data));
  EXPECT_EQ(snapshot(game), stranger);
  EXPECT_EQ(read_file(data / "registry.json"), registry_before);
  // The old folder's originals, aside under a name of their own.
  std::map<std::string, std::string> aside;
  for (const auto& e : fs::directory_iterator(data / "backups")) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name.starts_with("root.kept-")) << name;
    if (e.is_directory())
      aside = snapshot(e.path());
    else
      EXPECT_EQ(read_file(e.path()), game.string());
  }
  EXPECT_EQ(aside, (std::map<std::string, std::string>{
                       {"BepInEx/", ""},
                       {"BepInEx/core/", ""},
                       {"BepInEx/core/loader.dll", "420 the game's loader"},
                       {"winhttp.dll", "493 the game's proxy"}}));
  EXPECT_EQ(
      run_invoke("--drop-interrupted-change").out,
      json::write(std::string("There is no interrupted change to drop."), json::Style::Compact) +
          "\n");
  // The new folder's files are its own originals (an uninstall leaves the
  // folders a game-root mod made outside the plug-ins).
  auto files = [&] {
    auto all = snapshot(game);
    std::erase_if(all, [](const auto& entry) { return entry.first.ends_with('/'); });
    return all;
  };
  fs::remove_all(game / "Root");
  const auto fresh = files();
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  EXPECT_EQ(read_file(game / "winhttp.dll"), "root's proxy");
  ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 0);
  EXPECT_EQ(files(), fresh);
}

// An uninstall killed once its result was recorded, its game folder then
// gone for good: dropping it keeps the result and tidies the data folder.
TEST_F(Writers, ADroppedChangeWhoseResultWasRecordedStands) {
  put_mod("Root", 5, {{.name = "winhttp.dll", .data = "root's proxy", .method = 8}});
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  {
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", "saved");
    ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 86);
  }
  const std::string registry_after = read_file(data / "registry.json");
  ASSERT_EQ(registry_after.find("\"root\""), std::string::npos);
  fs::remove_all(game);
  EXPECT_EQ(tool("install_mod", R"({"id":"root"})").status, 1);
  auto dropped = run_invoke("--drop-interrupted-change");
  EXPECT_EQ(dropped.out, "null\n");
  EXPECT_FALSE(fs::exists(data / "operation.journal"));
  EXPECT_FALSE(holds_trash(data));
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_EQ(read_file(data / "registry.json"), registry_after);
}

// Killed after it replaced a large file, then started on a full game disk:
// what the install wrote goes first and gives back its room, the files it
// made and its replacement of the file. Where that is enough (large files
// made before the replaced one, or a replacement larger than the
// original), the original goes back at once; where it is not, the roll-back
// stops there and keeps the journal and the saved copy, and with room again
// the next start ends it.
TEST_F(Writers, AFullGameDiskDuringRecoveryKeepsTheOriginals) {
  testing_support::SmallDisk disk(tmp / "small", "1m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  game = tmp / "small" / "game";
  write_file(game / "QuillMarsh.exe", "exe");
  fs::create_directories(game / "BepInEx" / "plugins");
  auto bytes = [](std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i + seed) * 7919) >> 5);
    return out;
  };
  const std::string original = bytes(300 * 1024, 0);
  write_file(game / "UnityPlayer.dll", original);
  ASSERT_EQ(tool("save_settings", R"({"settings":{"gamePath":")" + game.string() + R"("}})").status,
            0);
  std::vector<zip::testing::WriterEntry> made_first;
  for (int i = 0; i < 4; ++i)
    made_first.push_back(
        {.name = "Big/b" + std::to_string(i) + ".dll", .data = bytes(100 * 1024, i + 1)});
  const struct Case {
    std::vector<zip::testing::WriterEntry> first;  // before the replaced file
    std::string player;                            // the mod's UnityPlayer.dll
    int steps;                                     // once it was replaced
    bool kept;
  } cases[] = {{{}, "root's player", 8, true},
               {made_first, "root's player", 13, false},
               {{}, bytes(400 * 1024, 9), 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.size()) + " files made first, a replacement of " +
                 std::to_string(c.player.size()) + " bytes");
    auto entries = c.first;
    entries.push_back({.name = "UnityPlayer.dll", .data = c.player, .method = 8});
    entries.push_back({.name = "BepInEx/config/root.cfg", .data = "cfg", .method = 8});
    put_mod("Root", 5, entries);
    const auto before = state();
    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(c.steps));
      ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 86);
    }
    ASSERT_TRUE(read_file(game / "UnityPlayer.dll") == c.player);
    disk.fill();
    auto setup = run_invoke("--setup get_settings");
    EXPECT_EQ(setup.status, 0);
    EXPECT_EQ(fs::exists(data / "operation.journal"), c.kept) << setup.out;
    if (c.kept) {
      EXPECT_TRUE(read_file(data / "backups" / "root" / "UnityPlayer.dll") == original);
      EXPECT_FALSE(fs::exists(game / "UnityPlayer.dll"));  // its room given up
      // The start removed the mod's file first and undid the two newer
      // changes; the command after it finds nothing more to remove and the
      // journal cut back to the one change left, and says so.
      auto stopped = [&](const std::string& freed, const std::string& counts) {
        return "Could not undo the interrupted change of '" + game.string() +
               "/UnityPlayer.dll': No space left on device (os error 28). " + freed + counts +
               " changes it noted in the game folder were undone, and nothing more was put "
               "back: the saved copies and '" +
               (data / "operation.journal").string() +
               "' are kept, and the next start or change of mods tries again; first free some "
               "space on that disk.";
      };
      EXPECT_TRUE(setup.out.starts_with(
          stopped("1 file(s) the change had written were removed first; then ", "2 of the 3") +
          "\n"))
          << setup.out;
      auto refused = tool("install_mod", R"({"id":"root"})");
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, json::write(stopped("", "0 of the 1"), json::Style::Compact) + "\n");
    }
    disk.empty();
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_EQ(state(), before);
  }
}

// A folder the system does not let anyone change (made immutable with
// chattr +i) for as long as it lives; `reason` is why it could not be made
// so, empty when it was.
struct ImmutableFolder {
  fs::path dir;
  std::string reason;
  explicit ImmutableFolder(fs::path folder) : dir(std::move(folder)) {
    auto made = testing_support::run_shell("chattr +i " + shell_quote(dir.string()));
    if (made.status != 0)
      reason =
          "chattr +i is not possible here (it needs chattr, root and a file system that "
          "keeps the attribute): " +
          made.out;
  }
  ~ImmutableFolder() {
    if (reason.empty()) (void)testing_support::run_shell("chattr -i " + shell_quote(dir.string()));
  }
};

// An install killed part-way, then started with the folder of the files it
// made made immutable: the roll-back stops part-way with the system's reason
// and advice that fits it, not a full disk's, saying how far it came; once
// the folder may be changed again, the next start ends it.
TEST_F(Writers, AStopPartWaySaysWhatStoppedIt) {
  put_mod("Plain", 20);
  const auto before = state();
  // The install notes its files before it writes them: killed at the first
  // step by which it wrote some. The newest file it made there is the one
  // the roll-back meets first.
  std::string newest;
  for (int steps = 1; steps < 60 && newest.empty(); ++steps) {
    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
      ASSERT_EQ(tool("install_mod", R"({"id":"plain"})").status, 86);
    }
    std::istringstream lines(read_file(data / "operation.journal"));
    for (std::string line; std::getline(lines, line);) {
      auto step = json::read_text<manager::JournalStep>(line);
      if (step && step->op == "create" && step->root == "game" && fs::exists(game / step->path))
        newest = step->path;
    }
    if (newest.empty()) {
      ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    }
  }
  ASSERT_FALSE(newest.empty());
  const fs::path file = game / newest;
  {
    ImmutableFolder frozen(file.parent_path());
    if (!frozen.reason.empty()) GTEST_SKIP() << frozen.reason;
    auto refused = tool("install_mod", R"({"id":"plain"})");
    EXPECT_EQ(refused.status, 1);
    auto text = json::read_text<std::string>(refused.out);
    ASSERT_TRUE(text) << refused.out;
    const std::string head = "Could not undo the interrupted change of '" + file.string() +
                             "': Operation not permitted (os error 1). ";
    const std::string tail =
        " changes it noted in the game folder were undone, and nothing more was put back: the "
        "saved copies and '" +
        (data / "operation.journal").string() +
        "' are kept, and the next start or change of mods tries again; first make '" +
        file.string() +
        "' and its folder changeable again (their permissions, a disk mounted read-only or an "
        "immutable attribute).";
    ASSERT_TRUE(text->starts_with(head) && text->ends_with(tail)) << *text;
    // How far it came: the files of other folders removed first, and the
    // changes undone before this one, fewer than it noted.
    const std::string middle = text->substr(head.size(), text->size() - head.size() - tail.size());
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(middle, counts,
                                 std::regex("(([0-9]+) file\\(s\\) the change had written were "
                                            "removed first; then )?([0-9]+) of "
                                            "the ([0-9]+)")))
        << middle;
    EXPECT_GE(std::stoi(counts[2].matched ? counts[2].str() : "0"), 1);
    EXPECT_LT(std::stoi(counts[3]), std::stoi(counts[4]));
    EXPECT_TRUE(fs::exists(data / "operation.journal"));
  }
  ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
  EXPECT_FALSE(fs::exists(data / "operation.journal"));
  EXPECT_EQ(state(), before);
}

// An uninstall on a full data disk, with a little room left or none: it
// either ends whole, or answers an error with the game folder, the registry
// and the saved originals as they were; nothing of the game goes missing.
TEST_F(Writers, AFullDataDiskDuringUninstallLosesNothing) {
  fs::path aside = tmp / "data-aside";
  fs::copy(data, aside, fs::copy_options::recursive);
  testing_support::SmallDisk disk(data, "2m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  fs::copy(aside, data, fs::copy_options::recursive);
  put_mod("Root", 60,
          {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
           {.name = "BepInEx/core/loader.dll", .data = "root's loader", .method = 8}});
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  const auto installed = state();
  bool done = false;
  for (std::size_t leave : {0, 4096, 8192, 12288, 16384, 32768}) {
    SCOPED_TRACE(std::to_string(leave) + " bytes left");
    disk.fill(leave);
    auto run = tool("uninstall_mod", R"({"id":"root"})");
    disk.empty();
    if ((done = run.status == 0)) break;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_FALSE(fs::exists(data / "operation.journal")) << run.out;
    EXPECT_EQ(state(), installed) << run.out;
  }
  if (!done) {
    ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 0);
  }
  EXPECT_EQ(read_file(game / "winhttp.dll"), "the game's proxy");
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "the game's loader");
  EXPECT_EQ(read_file(data / "registry.json").find("\"root\""), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "backups"));
}

// With BepInEx/plugins on a file system of its own, the uninstall's files
// cannot move into the game folder's trash; killed part-way, the next start
// still puts every file back.
TEST_F(Writers, APluginsFolderOnItsOwnDiskIsPutBackWhole) {
  testing_support::SmallDisk disk(game / "BepInEx" / "plugins", "4m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  put_mod("Plain", 40);
  ASSERT_EQ(tool("install_mod", R"({"id":"plain"})").status, 0);
  const auto before = state();
  for (int steps : {2, 5, 17, 45, 80}) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
    ASSERT_EQ(tool("uninstall_mod", R"({"id":"plain"})").status, 86);
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_FALSE(holds_trash(game));
    EXPECT_FALSE(holds_trash(data));
    EXPECT_EQ(state(), before);
  }
  ASSERT_EQ(tool("uninstall_mod", R"({"id":"plain"})").status, 0);
  EXPECT_EQ(snapshot(game / "BepInEx" / "plugins"), (std::map<std::string, std::string>{}));
}

// Killed while a file at the top of the game folder is being replaced (by
// the install, or by a roll-back putting its original back), the writing
// process leaves part of the new bytes in a temporary file beside it. The
// next start's roll-back removes every such copy: the game folder ends byte
// for byte as it was.
TEST_F(Writers, AKillWhileAGameRootFileIsReplacedLeavesNoCopyBehind) {
  std::string original(4 << 20, '\0');
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<char>((i * 7919) >> 5);
  write_file(game / "UnityPlayer.dll", original);
  fs::permissions(game / "UnityPlayer.dll", fs::perms(0755));
  fs::create_directories(game / "BepInEx" / "config");  // kept by an uninstall
  put_mod("Root", 0,
          {{.name = "UnityPlayer.dll", .data = std::string(1 << 20, 'r'), .method = 8},
           {.name = "BepInEx/config/root.cfg", .data = "cfg", .method = 8}});
  const auto before = state();
  // Killed right after the replacement is noted, when the install goes on
  // to write the new bytes.
  const std::string noted =
      json::write(
          manager::JournalStep{
              .op = "overwrite",
              .root = "game",
              .path = "UnityPlayer.dll",
              .to_root = "data",
              .to_path = "backups/root/UnityPlayer.dll",
              .sum = manager::content_sum(1 << 20, zip::testing::crc_of(std::string(1 << 20, 'r'))),
              .entry = 0},
          json::Style::Compact) +
      "\n";
  auto run_killed = [&](int steps) {
    testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
    return tool("install_mod", R"({"id":"root"})");
  };
  int steps = 1;
  for (; steps < 20; ++steps) {
    ASSERT_EQ(run_killed(steps).status, 86);
    if (read_file(data / "operation.journal").ends_with(noted)) break;
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
  }
  ASSERT_LT(steps, 20);
  // What the kill leaves: a process gone part-way through its copy, once for
  // the install and once for a roll-back killed in turn.
  auto temps = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(game))
      n += e.path().filename().string().starts_with("UnityPlayer.dll.qmm-tmp-");
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      auto out = platform::OutputFile::create_new_beneath(
          game, platform::temp_file_name("UnityPlayer.dll"));
      if (out) (void)out->write(original.data(), original.size() / 2);
      ::raise(SIGKILL);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(writer, &wstatus, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(wstatus));
  }
  ASSERT_EQ(temps(), 2);
  ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
  EXPECT_FALSE(fs::exists(data / "operation.journal"));
  EXPECT_EQ(temps(), 0);
  EXPECT_TRUE(state() == before);
  ASSERT_EQ(tool("install_mod", R"({"id":"root"})").status, 0);
  ASSERT_EQ(tool("uninstall_mod", R"({"id":"root"})").status, 0);
  EXPECT_TRUE(state() == before);
}

// A data file a command writes may be a link. One that leads to a regular
// file elsewhere is saved through it: that file gets the new content and
// keeps its mode, the link stays. One that leads to nothing has the file
// made at its end, the link kept. One that leads to a pipe is refused as the
// reader refuses it, and one that leads into a missing folder fails with the
// system's error; nothing changes anywhere then (the pipe is never opened,
// so nothing here waits for a writer).
TEST_F(Writers, DataFilesThatAreLinksAreWrittenOnlyToRegularFiles) {
  put_mod("Plain", 3);
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
  struct Command {
    std::string file, command, args;
    std::string written;  // what the saved file then holds, in part
    std::string undo;     // the command that puts the game folder back, if any
  } commands[] = {
      {"settings.json", "save_settings",
       R"({"settings":{"gamePath":")" + game.string() + R"(","onboardingComplete":true}})",
       "\"onboardingComplete\": true", ""},
      {"registry.json", "install_mod", R"({"id":"plain"})", "\"id\": \"plain\"", "uninstall_mod"},
      {"nexus_links.json", "unlink_nexus_mod", R"({"id":"plain"})", "{\n  \"links\": {}\n}", ""},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.command + " writing " + c.file);
    const fs::path file = data / c.file;
    const std::string held = fs::exists(file) ? read_file(file) : "{\"links\":{}}";
    fs::remove(file);
    const struct {
      fs::path target;
      std::string answer;
    } refused[] = {
        {outside / "fifo", "'" + file.string() + "' is not a regular file"},
        {outside / "no-such-folder" / c.file, platform::io_error_text(ENOENT)},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE("a link to " + r.target.string());
      fs::create_symlink(r.target, file);
      const auto before = snapshot(tmp.path());
      EXPECT_EQ(tool(c.command, c.args).out, json::write(r.answer, json::Style::Compact) + "\n");
      EXPECT_EQ(snapshot(tmp.path()), before);
      fs::remove(file);
    }
    // A link to a file not made yet: made at the link's end.
    const fs::path made = outside / ("new-" + c.file);
    fs::create_symlink(made, file);
    auto first = tool(c.command, c.args);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(fs::read_symlink(file), made);
    EXPECT_NE(read_file(made).find(c.written), std::string::npos) << read_file(made);
    if (!c.undo.empty()) {
      ASSERT_EQ(tool(c.undo, c.args).status, 0);
    }
    fs::remove(file);
    fs::remove(made);
    // Kept elsewhere: saved through the link, beside the file it leads to.
    write_file(outside / c.file, held);
    fs::permissions(outside / c.file, fs::perms(0640));
    fs::create_symlink(outside / c.file, file);
    auto run = tool(c.command, c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fs::read_symlink(file), outside / c.file);
    EXPECT_NE(read_file(outside / c.file).find(c.written), std::string::npos)
        << read_file(outside / c.file);
    EXPECT_EQ(fs::status(outside / c.file).permissions(), fs::perms(0640));
    fs::remove(file);
    fs::rename(outside / c.file, file);
  }
  EXPECT_EQ(snapshot(outside).size(), 1u);  // the pipe alone: no temporary file left
}

// A data file that cannot be read (a loop of links, a folder on its way that
// may not be searched) is not "no file yet": each command that reads or saves
// it answers the system's error and changes nothing. A start makes a file
// only where nothing is yet: it stops at a settings.json it cannot read (it
// reads it first), and leaves the other files for the commands to answer.
TEST_F(Writers, DataFilesThatCannotBeReadAreAnsweredNotTakenForNone) {
  put_mod("Plain", 1);
  const fs::path locked = tmp / "locked";
  fs::create_directories(locked);
  // Root may search any folder: run as root (as CI does), the commands go
  // without that privilege, so that a locked folder is one for them too.
  std::string as_player;
  if (::geteuid() == 0) {
    as_player = "setpriv --bounding-set -dac_override,-dac_read_search ";
    if (testing_support::run_shell(as_player + "true").status != 0)
      GTEST_SKIP() << "run as root, and setpriv cannot take the privilege to search any folder "
                      "from the commands here";
  }
  auto invoke = [&](const std::string& arguments) {
    return testing_support::run_shell(
        as_player + (testing_support::build_dir() / "qmm-invoke").string() + " " + arguments);
  };
  const struct {
    std::string name, answer;
    std::function<void(const fs::path&)> make;  // puts it in the file's place
  } kinds[] = {
      {"a loop of links", platform::io_error_text(ELOOP),
       [](const fs::path& file) { fs::create_symlink(file.filename(), file); }},
      {"a link into a folder that may not be searched", platform::io_error_text(EACCES),
       [&](const fs::path& file) {
         write_file(locked / file.filename(), "{}");
         fs::create_symlink(locked / file.filename(), file);
       }},
  };
  const std::string settings_args =
      R"({"settings":{"gamePath":")" + game.string() + R"(","onboardingComplete":true}})";
  const struct {
    std::string file;
    std::vector<std::string> commands;  // each with its arguments
  } files[] = {
      {"settings.json",
       {"get_settings", "list_mods", "save_settings " + shell_quote(settings_args), "--setup"}},
      {"registry.json",
       {"list_mods", "install_mod " + shell_quote(R"({"id":"plain"})"), "--setup"}},
      {"nexus_links.json",
       {"list_mods", "unlink_nexus_mod " + shell_quote(R"({"id":"plain"})"), "--setup"}},
  };
  for (const auto& kind : kinds) {
    for (const auto& f : files) {
      SCOPED_TRACE(f.file + " as " + kind.name);
      const fs::path file = data / f.file;
      std::error_code ec;
      fs::rename(file, tmp / "held", ec);
      kind.make(file);
      fs::permissions(locked, fs::perms::none);
      if (testing_support::run_shell(as_player + "test -r " + shell_quote(file.string())).status ==
          0) {
        fs::permissions(locked, fs::perms::owner_all);  // the scratch folder must go again
        GTEST_SKIP() << "this user reads through a folder that may not be searched";
      }
      for (const std::string& command : f.commands) {
        SCOPED_TRACE(command);
        const auto before = std::pair(snapshot(data), snapshot(game));
        const std::string answer = json::write(kind.answer, json::Style::Compact) + "\n";
        if (command != "--setup")
          EXPECT_EQ(invoke(command).out, answer);
        else if (f.file == "settings.json")
          EXPECT_EQ(invoke("--setup get_settings").out,
                    lib::setup_failure_text(kind.answer) + "\n");
        else
          EXPECT_EQ(invoke("--setup list_mods").out, answer);
        EXPECT_EQ(std::pair(snapshot(data), snapshot(game)), before);
      }
      fs::permissions(locked, fs::perms::owner_all);
      fs::remove(file);
      fs::remove(locked / f.file, ec);
      fs::rename(tmp / "held", file, ec);
    }
  }
  ASSERT_EQ(tool("list_mods", "{}").status, 0) << "all files back";
}

// A first start with settings.json and registry.json as links to files not
// made yet (kept in a dotfiles folder): the start makes both at the links'
// ends and leaves the links. Links into a folder that does not exist stop
// the start with the system's error, and nothing is made.
TEST(StartUpThroughLinks, DataFilesThatAreLinksToFilesNotMadeYet) {
  testing_support::ScratchHome tmp;
  const fs::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  const fs::path dotfiles = tmp / "dotfiles";
  fs::create_directories(data);
  fs::create_directories(dotfiles);
  const auto names = {"settings.json", "registry.json"};
  for (const char* name : names) fs::create_symlink(dotfiles / name, data / name);
  auto started = run_invoke("--setup get_settings");
  EXPECT_EQ(started.status, 0) << started.out;
  for (const char* name : names) {
    ASSERT_TRUE(fs::is_symlink(data / name)) << name;
    EXPECT_EQ(fs::read_symlink(data / name), dotfiles / name);
  }
  EXPECT_NE(read_file(dotfiles / "settings.json").find("\"onboardingComplete\": false"),
            std::string::npos)
      << read_file(dotfiles / "settings.json");
  EXPECT_EQ(read_file(dotfiles / "registry.json"), "{\n  \"mods\": []\n}");
  EXPECT_EQ(snapshot(dotfiles).size(), 2u);  // no temporary file left beside them
  // The next start reads them through the links.
  EXPECT_EQ(run_invoke("--setup get_settings").out, started.out);

  const fs::path gone = tmp / "gone";
  for (const char* name : names) {
    fs::remove(data / name);
    fs::create_symlink(gone / name, data / name);
  }
  const auto before = snapshot(tmp.path());
  auto failed = run_invoke("--setup get_settings");
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.out,
            "Failed to setup app: error encountered during setup hook: No such file or directory "
            "(os error 2)\n");
  EXPECT_EQ(snapshot(tmp.path()), before);
  EXPECT_FALSE(fs::exists(gone));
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
