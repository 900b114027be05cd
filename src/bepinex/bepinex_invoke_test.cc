// The loader commands end to end: the qmm-invoke tool as a process, against
// the local builds site and a game folder laid out like the real one.
#include <gtest/gtest.h>

#include "bepinex/bepinex_status.h"
#include "bepinex/test_fixture.h"

namespace {

using bepinex::testing::LoaderTest;
using testing_support::read_file;
using testing_support::write_file;

// The tool inherits this process's environment: HOME, XDG_DATA_HOME,
// QMM_BEPINEX_BUILDS_URL and QMM_CA_FILE as the fixture set them.
using testing_support::run_invoke;

using LoaderCommands = LoaderTest;

TEST_F(LoaderCommands, StatusInstallStatusThroughTheTool) {
  make_game_exe();
  write_file(game / "QuillMarsh_Data" / "globalgamemanagers", "unity");
  write_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll", "player plugin");
  write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "player config");
  const std::string url = site.url(std::string(bepinex::testing::kArtifactPath));

  auto before = run_invoke("get_bepinex_status");
  EXPECT_EQ(before.status, 0) << before.out;
  EXPECT_EQ(
      before.out,
      R"({"installed":true,"localVersion":"unknown","localBuild":0,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":")" +
          url +
          R"(","latestCommit":"","updateAvailable":true,"message":"Update available: unknown → 6.0.0-be.754 (win-x64 IL2CPP)."})"
          "\n");

  const std::string up_to_date =
      R"({"installed":true,"localVersion":"6.0.0-be.754","localBuild":754,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":")" +
      url +
      R"(","latestCommit":"","updateAvailable":false,"message":"BepInEx is up to date (6.0.0-be.754)."})"
      "\n";
  auto install = run_invoke("install_bepinex");
  EXPECT_EQ(install.status, 0) << install.out;
  EXPECT_EQ(install.out, up_to_date);
  auto after = run_invoke("get_bepinex_status");
  EXPECT_EQ(after.out, up_to_date);

  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll"), "player plugin");
  EXPECT_EQ(read_file(game / "BepInEx" / "config" / "BepInEx.cfg"), "player config");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "doorstop");
  EXPECT_TRUE(std::filesystem::is_empty(data / "cache"));

  // A refusal is an error answer (exit status 1) with the text as a JSON string.
  save_game_path((tmp / "nowhere").string());
  auto refused = run_invoke("install_bepinex");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "\"Set a valid QuillMarsh game path first.\"\n");
}

// Killed part-way, the loader install is put back at the next start, byte
// for byte; killed as it commits, the next start keeps the new loader and
// only tidies up. A winhttp.dll the player put in place after the kill (a
// loader installed by hand, shorter than the one being written) is theirs
// and stays; where the game's own must go back in its place, the start
// names the file to move away, and puts the game's back once it is.
TEST_F(LoaderCommands, AKilledInstallIsPutBackAtTheNextStart) {
  namespace fs = std::filesystem;
  const struct Case {
    std::string proxy;    // the game's winhttp.dll before the install, if any
    std::string players;  // what the player puts there after the kill, if anything
  } cases[] = {{"old doorstop", ""}, {"", "mine"}, {"old doorstop", "mine"}};
  auto state = [&] {
    auto out = testing_support::snapshot(game);
    out["registry"] = read_file(data / "registry.json");
    for (auto& [k, v] : testing_support::snapshot(data / "mods")) out["library:" + k] = v;
    return out;
  };
  auto recover = [&] {
    EXPECT_TRUE(fs::exists(data / "operation.journal"));
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "operation.journal"));
    EXPECT_FALSE(fs::exists(game / ".qmm-trash"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("the game's proxy '" + c.proxy + "', the player's '" + c.players + "'");
    fs::remove_all(game);
    make_game_exe();
    put_loader("6.0.0-be.700");
    if (!c.proxy.empty()) write_file(game / "winhttp.dll", c.proxy);
    write_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll", "player plugin");
    write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "player config");
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    const auto before = state();
    int kills = 0;
    for (int steps = 1;; ++steps) {
      SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
      testing_support::ToolRun run;
      {
        testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
        run = run_invoke("install_bepinex");
      }
      ASSERT_EQ(run.status, 86) << run.out;
      // Killed as it noted its commit: the install stands.
      if (read_file(data / "operation.journal").find("\"commit\"") != std::string::npos) break;
      ++kills;
      auto expected = before;
      if (!c.players.empty()) {
        // The game's own is away (in the trash) once it no longer stands there.
        const bool away = !c.proxy.empty() && (!fs::exists(game / "winhttp.dll") ||
                                               read_file(game / "winhttp.dll") != c.proxy);
        fs::remove(game / "winhttp.dll");
        write_file(game / "winhttp.dll", c.players);
        if (away) {
          auto stopped = run_invoke("--setup get_settings");
          EXPECT_NE(stopped.out.find("Could not undo the interrupted change of '" +
                                     (game / "winhttp.dll").string() +
                                     "': it holds neither the original nor what the change "
                                     "wrote; move it out of the way so that the original can go "
                                     "back."),
                    std::string::npos)
              << stopped.out;
          EXPECT_EQ(read_file(game / "winhttp.dll"), c.players);
          fs::rename(game / "winhttp.dll", tmp / "players.dll");
        } else {
          expected["winhttp.dll"] = "420 " + c.players;
        }
      }
      recover();
      EXPECT_EQ(state(), expected);
      // The game as it was, for the next install.
      if (expected != before) {
        fs::remove(game / "winhttp.dll");
        if (!c.proxy.empty()) write_file(game / "winhttp.dll", c.proxy);
      }
    }
    EXPECT_GE(kills, 8);

    recover();
    EXPECT_EQ(read_file(game / "winhttp.dll"), "doorstop");
    EXPECT_EQ(bepinex::query_loader_version(bepinex::loader_file(game)), "6.0.0-be.754+abc1234");
    EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll"), "player plugin");
    EXPECT_EQ(read_file(game / "BepInEx" / "config" / "BepInEx.cfg"), "player config");
  }
}

}  // namespace
