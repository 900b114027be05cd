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
// only tidies up.
TEST_F(LoaderCommands, AKilledInstallIsPutBackAtTheNextStart) {
  make_game_exe();
  put_loader("6.0.0-be.700");
  write_file(game / "winhttp.dll", "old doorstop");
  write_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll", "player plugin");
  write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "player config");
  ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
  auto state = [&] {
    auto out = testing_support::snapshot(game);
    out["registry"] = read_file(data / "registry.json");
    for (auto& [k, v] : testing_support::snapshot(data / "mods")) out["library:" + k] = v;
    return out;
  };
  const auto before = state();
  auto recover = [&] {
    EXPECT_TRUE(std::filesystem::exists(data / "operation.journal"));
    ASSERT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(std::filesystem::exists(data / "operation.journal"));
    EXPECT_FALSE(std::filesystem::exists(game / ".qmm-trash"));
  };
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
    recover();
    EXPECT_EQ(state(), before);
  }
  EXPECT_GE(kills, 8);

  recover();
  EXPECT_EQ(read_file(game / "winhttp.dll"), "doorstop");
  EXPECT_EQ(bepinex::query_loader_version(bepinex::loader_file(game)), "6.0.0-be.754+abc1234");
  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "SomeMod" / "SomeMod.dll"), "player plugin");
  EXPECT_EQ(read_file(game / "BepInEx" / "config" / "BepInEx.cfg"), "player config");
}

}  // namespace
