// The Steam launch against real manifest folders. No real Steam is started:
// the client found is a recorder script in a scratch home, and the desktop's
// opener a recorder on PATH.
#include "manager/steam_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_for_lines;
using testing_support::write_file;
using testing_support::write_recorder;

// The id stands before the folder name, so a finder tested with this text can't rely on having met
// installdir first. Both values go in unescaped, as given.
std::string manifest(std::string_view installdir, std::string_view appid) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(appid) + "\"\n\t\"installdir\"\t\t\"" +
         std::string(installdir) + "\"\n}\n";
}

// The names of `dir` in the order the listing gives them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory order belongs to the file system, not to the order in which files were created, so
  // tests that depend on it read the real order here and work out the expected answer from it.
  auto entries = platform::list_dir(dir);
  EXPECT_TRUE(entries);
  // EXPECT_TRUE records a failure but carries on, so the result is checked again before it is
  // dereferenced; a failed listing gives an empty vector.
  if (entries)
    for (const auto& e : *entries) names.push_back(e.name.string());
  return names;
}

// The first of `a` and `b` in the listing of `dir`.
std::string listed_first(const fs::path& dir, const std::string& a, const std::string& b) {
  for (const auto& name : listing(dir))
    if (name == a || name == b) return name;
  // Empty when neither name is listed.
  return "";
}

// The third case needs all four passes: white space off gives `"  "x y" "`, quotes off leaves `
// "x y" `, white space off gives `"x y"`, and the last quotes go to leave `x y`. Only the ends are
// trimmed, so the quote inside `a"b` stays.
TEST(ManifestKeyValue, TrimsWhiteSpaceAndQuotesTwice) {
  struct Case {
    std::string rest, value;
  } cases[] = {
      {"\t\t\"1234\"", "1234"},
      {"  \"\"12\"\"  ", "12"},
      {"\t\"  \"x y\" \"\t", "x y"},
      {"\t\t\"C:\\\\Program Files\\\\Steam\\\\steam.exe\"",
       "C:\\\\Program Files\\\\Steam\\\\steam.exe"},
      {"", ""},
      {"\t\t\"\"", ""},
      {"\t\t\"a\"b\"", "a\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(manager::manifest_key_value(c.rest), c.value) << c.rest;
}

TEST(SteamClientRules, FixedLocationsAndNames) {
  auto windows = manager::windows_steam_client_rules();
  EXPECT_EQ(windows.fixed_paths,
            (std::vector<std::string>{"C:\\Program Files (x86)\\Steam\\steam.exe",
                                      "C:\\Program Files\\Steam\\steam.exe", "E:\\Steam\\steam.exe",
                                      "D:\\Steam\\steam.exe"}));
  EXPECT_EQ(windows.file_names, std::vector<std::string>{"steam.exe"});
  EXPECT_TRUE(windows.names_ignore_ascii_case);
  auto linux_rules = manager::linux_steam_client_rules("/home/p");
  EXPECT_EQ(linux_rules.fixed_paths,
            (std::vector<std::string>{"/usr/bin/steam", "/usr/games/steam",
                                      "/home/p/.local/share/Steam/steam.sh",
                                      "/home/p/.steam/steam/steam.sh"}));
  EXPECT_EQ(linux_rules.file_names, (std::vector<std::string>{"steam", "steam.sh"}));
  EXPECT_FALSE(linux_rules.names_ignore_ascii_case);
  // With no home, the two home locations are left out instead of turning into paths that start at
  // the root folder.
  EXPECT_EQ(manager::linux_steam_client_rules("").fixed_paths.size(), 2u);
  // Holds on a Linux build only, and needs a home folder to be known, as the result is
  // dereferenced directly.
  EXPECT_EQ(manager::steam_client_rules().fixed_paths,
            manager::linux_steam_client_rules(platform::home_dir()->string()).fixed_paths);
}

// A Steam library under a scratch folder: <root>/steamapps/common/<game>.
class SteamLibrary : public ::testing::Test {
 protected:
  // Members are initialized in the order declared: root is built from tmp and steamapps from root,
  // so these three must keep their order.
  TempDir tmp;
  fs::path root = tmp / "library";
  fs::path steamapps = root / "steamapps";

  // May be called again after the library was removed: it makes whatever folders are missing and
  // leaves existing ones alone.
  fs::path game_dir(std::string_view folder = "QuillMarsh") {
    fs::path dir = steamapps / "common" / folder;
    fs::create_directories(dir);
    return dir;
  }
  // Relies on write_file making missing parent folders, since a test may add a manifest before
  // game_dir has created steamapps.
  void add(const std::string& name, std::string_view text) { write_file(steamapps / name, text); }
};

TEST_F(SteamLibrary, AppIdFromTheMatchingManifest) {
  struct Case {
    std::string label, folder;
    std::vector<std::pair<std::string, std::string>> manifests;
    // nullopt means that no id may be found.
    std::optional<std::string> id;
  } cases[] = {
      {"exact installdir",
       "QuillMarsh",
       {{"appmanifest_111.acf", manifest("QuillMarsh", "111")}},
       "111"},
      {"lower-cased installdir",
       "QuillMarsh",
       {{"appmanifest_1.acf", manifest("quillmarsh", "1")}},
       "1"},
      {"Unicode lower case",
       "Quill\xC3\x84rsh",  // Ä; the manifest has ä
       {{"appmanifest_7.acf", manifest("quill\xC3\xA4rsh", "7")}},
       "7"},
      {"part of a longer name, spaces around the key",
       "QuillMarsh",
       {{"appmanifest_9.acf", "  \"installdir\" \"QUILLMARSH Demo\"\n\"appid\" \"9\"\n"}},
       "9"},
      {"another game", "QuillMarsh", {{"appmanifest_5.acf", manifest("Other", "5")}}, std::nullopt},
      {"ids that are not all digits are passed over",
       "QuillMarsh",
       {{"appmanifest_2.acf",
         "\"installdir\"\t\t\"QuillMarsh\"\n\"appid\"\t\t\"\"\n\t\"appid\" \"12a\"\r\n"
         "\t\"appid\"\t\t\"0042\"\r\n\"appid\" \"9\"\n"}},
       "0042"},
      {"no appid at all",
       "QuillMarsh",
       {{"appmanifest_3.acf", "\"installdir\"\t\t\"QuillMarsh\"\n"}},
       std::nullopt},
      {"names that are not manifests",
       "QuillMarsh",
       {{"appmanifest_4.acf.bak", manifest("QuillMarsh", "4")},
        {"AppManifest_4.acf", manifest("QuillMarsh", "4")},
        {"manifest_4.acf", manifest("QuillMarsh", "4")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs an empty library. The first case's manifest, if left behind, would still
    // match QuillMarsh and answer "111" where "another game" expects nothing. The game folder goes
    // too, so it is made again afterwards.
    fs::remove_all(root);
    fs::path game = game_dir(c.folder);
    for (const auto& [name, text] : c.manifests) add(name, text);
    // Ids are compared as text, so leading zeros count: in the digits case "" and "12a" are
    // skipped, "0042" is taken as it stands, and the later "9" is not reached.
    EXPECT_EQ(manager::find_steam_app_id(game), c.id) << c.label;
  }
}

TEST_F(SteamLibrary, FirstMatchInListingOrderWinsAndAnUnreadableManifestStopsTheSearch) {
  fs::path game = game_dir();
  add("appmanifest_222.acf", manifest("QuillMarshDemo", "222"));  // matches through the loose test
  add("appmanifest_111.acf", manifest("QuillMarsh", "111"));
  std::string first = listed_first(steamapps, "appmanifest_222.acf", "appmanifest_111.acf");
  // Both manifests match, the first because "QuillMarshDemo" contains the folder's name. An exact
  // match gets no preference over a partial one that is listed earlier.
  EXPECT_EQ(manager::find_steam_app_id(game), first == "appmanifest_222.acf" ? "222" : "111");

  fs::remove(steamapps / "appmanifest_222.acf");
  add("appmanifest_0.acf", "\"installdir\"\t\t\"QuillMarsh\"\n\"appid\" \"\xff\"\n");  // not UTF-8
  // Read again, because the folder's contents have changed since the last listing.
  first = listed_first(steamapps, "appmanifest_0.acf", "appmanifest_111.acf");
  // If the unreadable manifest is met first, the search ends with no id; if it comes second, the
  // match has already been answered and it is never read.
  EXPECT_EQ(manager::find_steam_app_id(game),
            first == "appmanifest_0.acf" ? std::nullopt : std::optional<std::string>("111"));
  // With only the unreadable manifest left, the outcome no longer depends on listing order, so
  // this check means the same on every file system.
  fs::remove(steamapps / "appmanifest_111.acf");
  EXPECT_EQ(manager::find_steam_app_id(game), std::nullopt);
}

TEST_F(SteamLibrary, OnlyAFolderTwoLevelsUnderSteamappsHasAManifestId) {
  add("appmanifest_1.acf", manifest("QuillMarsh", "1"));
  fs::path game = game_dir();
  // The parent_path of "a/b/" is "a/b", so two plain steps up from this path would stop at common
  // instead of steamapps.
  EXPECT_EQ(manager::find_steam_app_id(game / ""), "1");  // a trailing separator changes nothing
  EXPECT_EQ(manager::find_steam_app_id(tmp / "missing" / "common" / "QuillMarsh"), std::nullopt);

  // Not under a folder named steamapps (any ASCII case).
  fs::create_directories(tmp / "games" / "common" / "QuillMarsh");
  // This manifest would match by name, so the parent folder's name alone decides the answer.
  write_file(tmp / "games" / "appmanifest_1.acf", manifest("QuillMarsh", "1"));
  EXPECT_EQ(manager::find_steam_app_id(tmp / "games" / "common" / "QuillMarsh"), std::nullopt);
  fs::create_directories(tmp / "lib2" / "SteamApps" / "common" / "QuillMarsh");
  // The file name says 1 but the text says 3; the expected "3" shows that the id is read from the
  // text.
  write_file(tmp / "lib2" / "SteamApps" / "appmanifest_1.acf", manifest("QuillMarsh", "3"));
  EXPECT_EQ(manager::find_steam_app_id(tmp / "lib2" / "SteamApps" / "common" / "QuillMarsh"), "3");
  // The root is its own parent, so going up two levels must end without an id and without an
  // error.
  EXPECT_EQ(manager::find_steam_app_id("/"), std::nullopt);
}

TEST_F(SteamLibrary, LauncherPathMustNameTheSteamClient) {
  fs::path game = game_dir();
  fs::path client = tmp / "client" / "steam";
  // Exists just as the client does, so only its file name can rule it out.
  fs::path other = tmp / "client" / "evil.sh";
  fs::path fixed_b = tmp / "fixed" / "b";
  fs::path fixed_c = tmp / "fixed" / "c";
  for (const auto& p : {client, other, fixed_b, fixed_c}) write_file(p, "");
  // Location "a" is never created, so the search has to pass over it; "c" exists to show that
  // order decides between two locations that are both present.
  manager::SteamClientRules rules{
      {(tmp / "fixed" / "a").string(), fixed_b.string(), fixed_c.string()},
      {"steam", "steam.sh"},
      false};

  // Nothing in the manifests: the first fixed location that exists.
  EXPECT_EQ(manager::find_steam_exe(game, rules), fixed_b);
  // A launcher that is not the client, one that does not exist, an unreadable manifest.
  add("appmanifest_1.acf", "\"LauncherPath\"\t\t\"" + other.string() + "\"\n");
  add("appmanifest_2.acf", "\"LauncherPath\"\t\t\"" + (tmp / "gone" / "steam").string() + "\"\n");
  // Unlike in the app id search, an unreadable manifest doesn't end this one: the fixed locations
  // are still tried.
  add("appmanifest_3.acf", "\"LauncherPath\"\t\t\"\xff\"\n");
  // Relative ones, even one that leads from the working folder to the client.
  fs::path relative = fs::relative(client, fs::current_path());
  // These two checks prove that the relative path reaches an existing file with an accepted name,
  // so being relative is the only reason left to refuse it.
  ASSERT_EQ(relative.filename(), "steam");
  ASSERT_TRUE(fs::is_regular_file(relative)) << relative;
  add("appmanifest_7.acf",
      "\"LauncherPath\"\t\t\"steam\"\n\"LauncherPath\"\t\t\"" + relative.string() + "\"\n");
  EXPECT_EQ(manager::find_steam_exe(game, rules), fixed_b);
  // Any manifest may name the client, whichever game it describes.
  add("appmanifest_4.acf",
      manifest("Other", "4") + "\t\"LauncherPath\"\t\t\"" + client.string() + "\"\n");
  EXPECT_EQ(manager::find_steam_exe(game, rules), client);
  // Escapes are not undone: doubled separators are tested and answered as written.
  fs::remove(steamapps / "appmanifest_4.acf");
  std::string doubled = (tmp / "client").string() + "//steam";
  add("appmanifest_8.acf", "\"LauncherPath\"\t\t\"" + doubled + "\"\n");
  // Compared as strings because path equality ignores repeated separators and would accept a
  // cleaned-up answer. value_or turns a missing result into an ordinary mismatch.
  EXPECT_EQ(manager::find_steam_exe(game, rules).value_or("").string(), doubled);

  // A game folder outside any steamapps folder: two levels up is still searched.
  fs::create_directories(tmp / "games" / "common" / "QuillMarsh");
  // The app id search refuses such a folder, but the client search has no rule about the name
  // steamapps.
  write_file(tmp / "games" / "appmanifest_1.acf", "\"LauncherPath\" \"" + client.string() + "\"\n");
  EXPECT_EQ(manager::find_steam_exe(tmp / "games" / "common" / "QuillMarsh", rules), client);

  // Windows names ignore ASCII case; Linux names do not.
  fs::remove_all(steamapps);
  // Removing steamapps cleared the earlier manifests, which would still name the client, and took
  // the game folder with them.
  game = game_dir();
  fs::path upper = tmp / "client" / "STEAM.EXE";
  write_file(upper, "");
  add("appmanifest_5.acf", "\"LauncherPath\"\t\t\"" + upper.string() + "\"\n");
  EXPECT_EQ(manager::find_steam_exe(game, manager::windows_steam_client_rules()), upper);
  // With no fixed location to fall back on, a refused launcher shows up as no result at all.
  rules.fixed_paths.clear();
  add("appmanifest_6.acf", "\"LauncherPath\"\t\t\"" + (tmp / "client" / "Steam").string() + "\"\n");
  // The file has to exist, so that the capital S is what gets it refused.
  write_file(tmp / "client" / "Steam", "");
  EXPECT_EQ(manager::find_steam_exe(game, rules), std::nullopt);
}

// launch_game itself, with a scratch home and the game in a Steam library.
class LaunchGame : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  // The scratch bin comes first, so that xdg-open means the recorder even where a real one is
  // installed. It is built from tmp, which must be declared before it.
  ScopedEnv path{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"};
  manager::AppHandle app;
  fs::path game = tmp / "library" / "steamapps" / "common" / "QuillMarsh";
  fs::path steam_log = tmp / "steam.txt";
  fs::path opener_log = tmp / "opened.txt";

  void SetUp() override {
    // A Steam client installed for the whole system would be found first.
    for (const char* system_client : {"/usr/bin/steam", "/usr/games/steam"})
      if (fs::exists(system_client)) GTEST_SKIP() << "a real Steam client is installed";
    write_file(game / "QuillMarsh.exe", "");
    // launch_game passes on the errors of the game folder check, which fails without this folder,
    // as the Failures test shows.
    fs::create_directories(game / "BepInEx");
    write_recorder(tmp / "bin" / "xdg-open", opener_log);
    ASSERT_TRUE(manager::save_settings(app, {game.string(), "https://c.example", "", true}));
  }
};

TEST_F(LaunchGame, StartsTheClientWithTheManifestId) {
  // 77 differs from STEAM_APP_ID, so the recorded argument can only have come from the manifest.
  write_file(tmp / "library" / "steamapps" / "appmanifest_77.acf", manifest("QuillMarsh", "77"));
  write_recorder(tmp / "home" / ".steam" / "steam" / "steam.sh", steam_log);
  ASSERT_TRUE(manager::launch_game(app));
  // launch_game returns without waiting for the client, so the log is polled until both arguments,
  // one per line, are there.
  EXPECT_EQ(wait_for_lines(steam_log, 2), "-applaunch\n77\n");

  // The home's first location comes before the second.
  write_recorder(tmp / "home" / ".local" / "share" / "Steam" / "steam.sh", tmp / "first.txt");
  // The earlier script is still in place; a separate log tells which of the two was started.
  ASSERT_TRUE(manager::launch_game(app));
  EXPECT_EQ(wait_for_lines(tmp / "first.txt", 2), "-applaunch\n77\n");
  EXPECT_FALSE(fs::exists(opener_log));
}

TEST_F(LaunchGame, WithoutAClientTheAddressGoesToTheOpener) {
  ASSERT_TRUE(manager::launch_game(app));
  // No manifest was written, so the built-in id is used, and the whole address arrives as a single
  // argument.
  EXPECT_EQ(wait_for_lines(opener_log, 1),
            "steam://rungameid/" + std::string(manager::STEAM_APP_ID) + "\n");

  // This folder is never created, so neither the recorder nor an installed opener can be found.
  // The fixture's PATH comes back when the test body ends.
  ScopedEnv no_opener("PATH", (tmp / "empty").string());
  EXPECT_EQ(manager::launch_game(app).error(), "Failed to open Steam URI (steam://rungameid/" +
                                                   std::string(manager::STEAM_APP_ID) +
                                                   "): program not found");
}

// No Steam client and no program for steam: addresses: the desktop's opener
// fails at once, and that is the answer (not a silent success).
TEST_F(LaunchGame, AnOpenerThatFailsAtOnceIsAnError) {
  write_file(tmp / "bin" / "xdg-open", "#!/bin/sh\nexit 4\n");
  ::chmod((tmp / "bin" / "xdg-open").c_str(), 0755);
  // The opener's exit status is carried into the message: exit 4 becomes "exit status 4".
  EXPECT_EQ(manager::launch_game(app).error(), "Failed to open Steam URI (steam://rungameid/" +
                                                   std::string(manager::STEAM_APP_ID) +
                                                   "): xdg-open failed (exit status 4)");
}

TEST_F(LaunchGame, Failures) {
  // A client that cannot be started.
  write_file(tmp / "home" / ".steam" / "steam" / "steam.sh", "#!/bin/sh\n");
  ::chmod((tmp / "home" / ".steam" / "steam" / "steam.sh").c_str(), 0644);
  // The file exists under an accepted name, so it is chosen although it lacks execute permission.
  // Its start error is the answer; the opener is not tried instead.
  EXPECT_EQ(manager::launch_game(app).error(),
            "Failed to launch via Steam: Permission denied (os error 13)");

  // The client that can't start is still there, so getting this error instead shows that the game
  // folder is checked before anything is started.
  fs::remove(game / "BepInEx");
  EXPECT_EQ(manager::launch_game(app).error(),
            "BepInEx folder not found. Install BepInEx for QuillMarsh before installing mods.");
  ASSERT_TRUE(manager::save_settings(app, {"", "https://c.example", "", true}));
  EXPECT_EQ(manager::launch_game(app).error(), "Set the QuillMarsh game path in Settings first");
  // Covers all three failures above: none of them fell back to the opener.
  EXPECT_FALSE(fs::exists(opener_log));
}

TEST_F(LaunchGame, NothingStartsWhileTheGameRuns) {
  // A working client is in place, so a launch that went ahead would leave a log.
  write_recorder(tmp / "home" / ".steam" / "steam" / "steam.sh", steam_log);
  // Runs from outside the configured game folder, so it is not the location that makes the game
  // count as running.
  testing_support::SleepingProcess running(tmp / "run" / "QuillMarsh.exe");
  ASSERT_TRUE(running.started());
  // A new process may take a moment to become visible, and launching before then would miss it.
  EXPECT_TRUE(running.wait_until(manager::is_game_running));
  auto launched = manager::launch_game(app);
  // Stopped before the expectations; the result was taken while it was still running.
  running.stop();
  EXPECT_EQ(launched.error(), "QuillMarsh is already running.");
  // A program started by mistake would write its log a little later, so the files are checked only
  // after a short pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(steam_log));
  EXPECT_FALSE(fs::exists(opener_log));
}

}  // namespace
