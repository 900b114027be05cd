/*
 * Pins down how the game folder is found and accepted, and how a running game is noticed. The
 * candidate lists are compared as literal text, while detection and validation run against real
 * files in temporary folders, so the outcome depends on what each test has put on disk so far.
 * Detection takes the first candidate that holds the executable; validation takes one given path
 * and answers either the folder or the exact message for the first check that fails. The last test
 * starts a real process and watches the answer change and change back.
 */
#include "manager/game.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(GamePathCandidates, FixedOrder) {
  EXPECT_EQ(manager::windows_game_path_candidates(),
            (std::vector<std::string>{
                "X:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
                "C:\\Program Files (x86)\\Steam\\steamapps\\common\\QuillMarsh",
                "C:\\Program Files\\Steam\\steamapps\\common\\QuillMarsh",
                "D:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
                "E:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
            }));
  // The home folder is a plain prefix here: nothing has to exist below it for a path to be listed.
  EXPECT_EQ(manager::linux_game_path_candidates("/home/p"),
            (std::vector<std::string>{
                "/home/p/.steam/steam/steamapps/common/QuillMarsh",
                "/home/p/.local/share/Steam/steamapps/common/QuillMarsh",
                "/home/p/.steam/root/steamapps/common/QuillMarsh",
                "/home/p/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/"
                "QuillMarsh",
                "/home/p/SteamLibrary/steamapps/common/QuillMarsh",
            }));
}

TEST(DetectGamePath, FirstCandidateWithTheExecutableFile) {
  TempDir home;
  // Detection builds its candidates from HOME, so pointing it at the empty temporary folder makes
  // the first answer nullopt.
  ScopedEnv env("HOME", home.path().string());
  auto candidates = manager::linux_game_path_candidates(home.path());
  EXPECT_EQ(manager::detect_game_path(), std::nullopt);

  // A folder named like the executable does not count.
  std::filesystem::create_directories(std::filesystem::path(candidates[0]) / "QuillMarsh.exe");
  // Wrong letter case does not count either.
  testing_support::write_file(std::filesystem::path(candidates[1]) / "quillmarsh.exe", "");
  EXPECT_EQ(manager::detect_game_path(), std::nullopt);

  testing_support::write_file(std::filesystem::path(candidates[4]) / "QuillMarsh.exe", "");
  EXPECT_EQ(manager::detect_game_path(), candidates[4]);
  // Index 4 was the answer a moment ago; adding index 2 moves it there, while the decoys at 0 and
  // 1 are still passed over.
  testing_support::write_file(std::filesystem::path(candidates[2]) / "QuillMarsh.exe", "");
  EXPECT_EQ(manager::detect_game_path(), candidates[2]);  // earlier candidates win
}

// The empty folder lacks both the executable and BepInEx, yet its expected text names only the
// executable: that check comes before the loader's.
TEST(ValidatedGameDir, ChecksInOrder) {
  TempDir tmp;
  auto no_exe = tmp / "empty";
  auto no_loader = tmp / "game-no-loader";
  auto loader_file = tmp / "loader-is-file";
  auto good = tmp / "good";
  std::filesystem::create_directories(no_exe);
  testing_support::write_file(no_loader / "QuillMarsh.exe", "");
  testing_support::write_file(loader_file / "QuillMarsh.exe", "");
  // A regular file named BepInEx must be refused just like a missing one.
  testing_support::write_file(loader_file / "BepInEx", "");
  testing_support::write_file(good / "QuillMarsh.exe", "");
  std::filesystem::create_directories(good / "BepInEx");

  const std::string kNoLoader =
      "BepInEx folder not found. Install BepInEx for QuillMarsh before installing mods.";
  struct Case {
    std::string game_path;
    std::string error;  // empty: valid
  } cases[] = {
      {"", "Set the QuillMarsh game path in Settings first"},
      {"   \t", "Set the QuillMarsh game path in Settings first"},
      {"\xE3\x80\x80", "Set the QuillMarsh game path in Settings first"},  // ideographic space
      {no_exe.string(),
       "QuillMarsh.exe not found at '" + no_exe.string() + "'. Check your game path."},
      {" " + good.string(),  // used as stored: the leading blank makes it another folder
       "QuillMarsh.exe not found at ' " + good.string() + "'. Check your game path."},
      {no_loader.string(), kNoLoader},
      {loader_file.string(), kNoLoader},
      {good.string(), ""},
  };
  for (const auto& c : cases) {
    auto dir = manager::validated_game_dir(c.game_path);
    if (c.error.empty()) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(*dir, good);
    } else {
      ASSERT_FALSE(dir) << c.game_path;
      EXPECT_EQ(dir.error(), c.error);
    }
  }
}

TEST(IsGameRunning, SeesAProcessNamedLikeTheGame) {
  TempDir tmp;
  // Fails if a process with the game's name is already running on the machine.
  EXPECT_FALSE(manager::is_game_running());

  // The capitals show that process names match whatever their case, unlike the file name in
  // detection.
  testing_support::SleepingProcess running(tmp / "QUILLMARSH.exe");
  ASSERT_TRUE(running.started());
  bool seen = running.wait_until(manager::is_game_running);
  // Stopped before the checks, since the last one expects the process to be gone.
  running.stop();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(manager::is_game_running());
}

}  // namespace
