// The pure rules of both platforms, whichever this machine is.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// The first three cases end in no slash, a backslash and a forward slash, and only the first gains
// a separator. "C:" and "1:" sit on either side of the drive-letter test, and "/games/qm" shows
// that slashes already in the base are not converted.
TEST(PathJoin, WindowsRules) {
  struct Case {
    std::string base, joined;
  } cases[] = {
      {"C:\\Games\\QM", "C:\\Games\\QM\\BepInEx"},
      {"C:\\Games\\QM\\", "C:\\Games\\QM\\BepInEx"},
      {"C:/Games/QM/", "C:/Games/QM/BepInEx"},
      {"C:", "C:BepInEx"},
      {"", "BepInEx"},
      {"\\\\server\\share", "\\\\server\\share\\BepInEx"},
      {"1:", "1:\\BepInEx"},
      {"/games/qm", "/games/qm\\BepInEx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::join_windows_path_text(c.base, "BepInEx"), c.joined);
  // Feeds one result back in as the next base, as callers do when they build deeper paths one part
  // at a time.
  EXPECT_EQ(platform::join_windows_path_text(platform::join_windows_path_text("D:\\QM", "BepInEx"),
                                             "plugins"),
            "D:\\QM\\BepInEx\\plugins");
}

// "C:" and a trailing backslash are special to the Windows rule but plain text here, so both gain
// a '/'. The two-space base shows that blanks are not trimmed or taken for empty.
TEST(PathJoin, PosixRules) {
  struct Case {
    std::string base, joined;
  } cases[] = {
      {"/games/qm", "/games/qm/BepInEx"},
      {"/games/qm/", "/games/qm/BepInEx"},
      {"", "BepInEx"},
      {"C:", "C:/BepInEx"},
      {"a\\", "a\\/BepInEx"},
      {"  ", "  /BepInEx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::join_posix_path_text(c.base, "BepInEx"), c.joined);
}

TEST(SteamGameFolders, FixedOrder) {
  EXPECT_EQ(platform::windows_steam_game_folders(),
            (std::vector<std::string>{
                "X:\\SteamLibrary\\steamapps\\common",
                "C:\\Program Files (x86)\\Steam\\steamapps\\common",
                "C:\\Program Files\\Steam\\steamapps\\common",
                "D:\\SteamLibrary\\steamapps\\common",
                "E:\\SteamLibrary\\steamapps\\common",
            }));
  const std::vector<std::string> linux_folders = {
      "/home/p/.steam/steam/steamapps/common",
      "/home/p/.local/share/Steam/steamapps/common",
      "/home/p/.steam/root/steamapps/common",
      "/home/p/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common",
      "/home/p/SteamLibrary/steamapps/common",
  };
  // Vector equality also compares order and length, so moving, adding or dropping a folder in
  // either function fails this test.
  EXPECT_EQ(platform::linux_steam_game_folders("/home/p"), linux_folders);
  EXPECT_EQ(platform::linux_steam_game_folders("/home/p/"), linux_folders);
}

}  // namespace
