// The loader commands end to end: the qmm-invoke tool as a process, against
// the local builds site and a game folder laid out like the real one.
#include <gtest/gtest.h>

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

}  // namespace
