#include "manager/install.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "common/json.h"
#include "manager/library.h"
#include "manager/library_test_support.h"

namespace manager::test {
namespace {

// ---- install ----

TEST_F(InstallTest, InstallRecordsWhatItWrote) {
  put_zip("cool_mod.zip", entries({"MyMod/MyMod.dll", "MyMod/lang/en.json"}));
  auto before = utc_now();
  ModEntry m = install("cool-mod");
  EXPECT_TRUE(m.installed);
  EXPECT_EQ(m.name, "Cool Mod");
  std::vector<std::string> paths{"BepInEx/plugins/MyMod/MyMod.dll",
                                 "BepInEx/plugins/MyMod/lang/en.json"};
  EXPECT_EQ(m.installedPaths, paths);
  ASSERT_EQ(registry().mods.size(), 1u);
  const InstalledRecord r = registry().mods[0];
  EXPECT_EQ(r.id, "cool-mod");
  EXPECT_EQ(r.name, "Cool Mod");
  EXPECT_EQ(r.zipFile, "cool_mod.zip");
  EXPECT_EQ(r.installedPaths, paths);
  EXPECT_EQ(r.installRoot, "BepInEx/plugins/MyMod");
  EXPECT_GE(r.installedAt, before);
  EXPECT_EQ(m.installedAt, r.installedAt);
  EXPECT_EQ(read_file(plugins / "MyMod" / "lang" / "en.json"), "data of MyMod/lang/en.json");
  EXPECT_FALSE(fs::exists(data / "backups" / "cool-mod"));  // nothing was overwritten
}

TEST_F(InstallTest, InstallRefusals) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  put_zip("climb.zip", entries({"a/../b.dll"}));
  put_zip("broken.zip", {{.name = "x.dll", .data = "x", .crc = 1}});
  put_zip("long.zip", entries({"G/ok.dll", "G/" + std::string(252, 'x') + ".dll"}));
  struct Case {
    std::string what, game_path, id, error;
  } cases[] = {
      {"a name longer than a folder takes", game.string(), "long",
       "File name too long (os error 36)"},
      {"blank game path", " ", "ok", "Set the QuillMarsh game path in Settings first"},
      {"no executable", (tmp / "nowhere").string(), "ok",
       "QuillMarsh.exe not found at '" + (tmp / "nowhere").string() + "'. Check your game path."},
      {"unknown id", game.string(), "nope", "Mod 'nope' not found in library"},
      {"nothing extracted", game.string(), "climb", "Nothing was extracted from the zip"},
      {"damaged entry", game.string(), "broken", "Invalid checksum"},
  };
  for (const auto& c : cases) {
    set_game_path(c.game_path);
    auto refused = install_mod(app, c.id);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_TRUE(registry().mods.empty()) << c.what;
    EXPECT_EQ(game_tree(), (std::vector<std::string>{"BepInEx/", "BepInEx/config/",
                                                     "BepInEx/plugins/", "QuillMarsh.exe"}))
        << c.what;
    EXPECT_FALSE(fs::exists(data / "operation.journal")) << c.what;
  }
  install("ok");  // nothing left over blocks the next change
  fs::remove_all(game / "BepInEx");
  auto no_loader = install_mod(app, "ok");
  ASSERT_FALSE(no_loader);
  EXPECT_EQ(no_loader.error(),
            "BepInEx folder not found. Install BepInEx for QuillMarsh before installing mods.");
}

TEST_F(InstallTest, InstallOfAnInstalledModWritesNothing) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  install("ok");
  auto registry_text = read_file(data / "registry.json");
  fs::remove(plugins / "Ok" / "ok.dll");
  auto again = install_mod(app, "ok");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Mod is already installed. Uninstall it first to reinstall.");
  EXPECT_EQ(read_file(data / "registry.json"), registry_text);
  EXPECT_FALSE(fs::exists(plugins / "Ok" / "ok.dll"));
}

TEST_F(InstallTest, NothingChangesWhileTheGameRuns) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  put_zip("on.zip", entries({"On/on.dll"}));
  install("on");
  auto registry_text = read_file(data / "registry.json");
  auto files = game_tree();
  write_file(data / "settings.json", "{");  // not even read
  RunningGame running(tmp / "running");
  fs::path source = put_zip(tmp / "new.zip", entries({"New/new.dll"}));
  for (auto& result :
       {install_mod(app, "ok"), uninstall_mod(app, "on"), replace_library_zip(app, "on", source)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kGameRunningText);
  }
  EXPECT_EQ(read_file(data / "registry.json"), registry_text);
  EXPECT_EQ(game_tree(), files);
}

// A failed install leaves the game folder as it was.
TEST_F(InstallTest, FailedInstallIsUndone) {
  write_file(game / "BepInEx" / "core" / "loader.dll", "the loader");
  write_file(game / "winhttp.dll", "the proxy");
  auto files = game_tree();
  put_zip("pack.zip",
          {
              {.name = "BepInEx/core/loader.dll", .data = "patched", .method = 8},
              {.name = "BepInEx/plugins/Pack/deep/a.dll", .data = "a", .method = 8},
              {.name = "winhttp.dll", .data = "patched", .method = 0},
              {.name = "BepInEx/plugins/Pack/z.dll", .data = "z", .method = 8, .crc = 7},
          });
  auto failed = install_mod(app, "pack");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid checksum");
  EXPECT_EQ(game_tree(), files);
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "the loader");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "the proxy");
  EXPECT_TRUE(registry().mods.empty());
  EXPECT_FALSE(fs::exists(data / "backups" / "pack"));
}

TEST_F(InstallTest, FailedRegistryWriteUndoesTheInstall) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  fs::permissions(data / "registry.json", fs::perms::owner_read);  // read-only: not replaced
  auto failed = install_mod(app, "ok");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(plugins / "Ok"));
  EXPECT_TRUE(tree(plugins).empty());
}

// ---- uninstall ----

TEST_F(InstallTest, UninstallRemovesTheModsFoldersButNotThePluginsFolder) {
  put_zip("my_mod.zip", entries({"MyMod/a/b/c.dll", "MyMod/x.dll"}));
  install("my-mod");
  ModEntry m = uninstall("my-mod");
  EXPECT_FALSE(m.installed);
  EXPECT_FALSE(m.installedAt);
  EXPECT_TRUE(m.installedPaths.empty());
  EXPECT_EQ(m.zipFile, "my_mod.zip");
  EXPECT_EQ(game_tree(), (std::vector<std::string>{"BepInEx/", "BepInEx/config/",
                                                   "BepInEx/plugins/", "QuillMarsh.exe"}));
  EXPECT_TRUE(registry().mods.empty());
  auto again = uninstall_mod(app, "my-mod");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Mod 'my-mod' is not installed");
}

TEST_F(InstallTest, FilesWrittenAtRunTimeStay) {
  put_zip("my_mod.zip", entries({"MyMod/sub/c.dll", "MyMod/x.dll", "MyMod/other/y.dll"}));
  install("my-mod");
  write_file(plugins / "MyMod" / "sub" / "settings.dat", "run time");
  fs::remove(plugins / "MyMod" / "x.dll");  // deleted by the player: skipped
  uninstall("my-mod");
  EXPECT_EQ(tree(plugins),
            (std::vector<std::string>{"MyMod/", "MyMod/sub/", "MyMod/sub/settings.dat"}));
}

TEST_F(InstallTest, UninstallWithoutItsZipAnswersTheRecord) {
  put_zip("gone.zip", entries({"Gone/g.dll"}));
  install("gone");
  fs::remove(library / "gone.zip");
  ModEntry m = uninstall("gone");
  EXPECT_EQ(json::write(m, json::Style::Compact),
            R"({"id":"gone","name":"Gone","zipFile":"gone.zip","zipPath":"","sizeBytes":0,)"
            R"("installed":false,"installedAt":null,"installedPaths":[],"catalogId":null,)"
            R"("catalogName":null,"catalogVersion":null,"catalogUpdateAvailable":false,)"
            R"("nexusLinked":false,"nexusModId":null,"nexusUrl":null,"nexusName":null,)"
            R"("nexusVersion":null,"nexusUpdateAvailable":false})");
  EXPECT_FALSE(fs::exists(plugins / "Gone"));
}

// A game-root mod's folders are pruned only below the plugins folder.
TEST_F(InstallTest, GameRootModLeavesTheLoadersFolders) {
  put_zip("root.zip", entries({"BepInEx/plugins/R/r.dll", "BepInEx/config/r.cfg", "doorstop.ini"}));
  ModEntry m = install("root");
  EXPECT_EQ(registry().mods[0].installRoot, "game-root");
  uninstall("root");
  EXPECT_EQ(game_tree(), (std::vector<std::string>{"BepInEx/", "BepInEx/config/",
                                                   "BepInEx/plugins/", "QuillMarsh.exe"}));
}

// Pruning climbs from each deleted file's folder and stops at the first
// folder that still holds something; a folder whose recorded file was
// already gone is no candidate (a game-root mod has no sweep).
TEST_F(InstallTest, PruningStopsAtWhatRemains) {
  put_zip("root.zip", entries({"BepInEx/plugins/G/a/x.dll", "BepInEx/plugins/G/b/c/y.dll",
                               "BepInEx/plugins/G/z.dll"}));
  install("root");
  write_file(plugins / "G" / "b" / "run.log", "run time");
  fs::remove(plugins / "G" / "a" / "x.dll");  // deleted by the player
  uninstall("root");
  EXPECT_EQ(tree(plugins), (std::vector<std::string>{"G/", "G/a/", "G/b/", "G/b/run.log"}));
}

// Disabling a mod never destroys a file that is not only its own.
TEST_F(InstallTest, OverwrittenFilesComeBackAndSharedFilesStay) {
  write_file(game / "BepInEx" / "core" / "loader.dll", "the loader");
  put_zip("loader_pack.zip",
          {{.name = "BepInEx/core/loader.dll", .data = "pack's loader", .method = 8},
           {.name = "BepInEx/plugins/P/p.dll", .data = "p", .method = 8}});
  put_zip("shared.zip", {{.name = "BepInEx/plugins/P/p.dll", .data = "shared p", .method = 8},
                         {.name = "BepInEx/plugins/S/s.dll", .data = "s", .method = 8}});
  install("loader-pack");
  EXPECT_EQ(read_file(data / "backups" / "loader-pack" / "BepInEx" / "core" / "loader.dll"),
            "the loader");
  install("shared");  // overwrites p.dll, which loader-pack lists: its bytes are kept
  EXPECT_EQ(read_file(data / "backups" / "shared" / "BepInEx" / "plugins" / "P" / "p.dll"), "p");

  uninstall("loader-pack");
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "the loader");
  EXPECT_EQ(read_file(plugins / "P" / "p.dll"), "shared p");  // shared still lists it
  EXPECT_FALSE(fs::exists(data / "backups" / "loader-pack"));
  uninstall("shared");
  EXPECT_EQ(game_tree(), (std::vector<std::string>{"BepInEx/", "BepInEx/config/", "BepInEx/core/",
                                                   "BepInEx/core/loader.dll", "BepInEx/plugins/",
                                                   "QuillMarsh.exe"}));
  EXPECT_EQ(registry_path(app).value().filename(), "registry.json");
  EXPECT_EQ(read_file(data / "registry.json"), "{\n  \"mods\": []\n}");
}

// The original of a shared file goes with the mod that still lists it.
TEST_F(InstallTest, AnOriginalOutlivesTheFirstUninstall) {
  write_file(game / "winhttp.dll", "original");
  put_zip("one.zip", {{.name = "BepInEx/plugins/One/1.dll", .data = "1", .method = 8},
                      {.name = "winhttp.dll", .data = "one", .method = 8}});
  put_zip("two.zip", {{.name = "BepInEx/plugins/Two/2.dll", .data = "2", .method = 8},
                      {.name = "winhttp.dll", .data = "two", .method = 8}});
  install("one");
  install("two");
  uninstall("one");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "two");
  uninstall("two");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "original");
}

// A mod that overwrites another installed mod's file keeps that mod's bytes
// and puts them back when it is disabled first.
TEST_F(InstallTest, ASharedFileGoesBackToTheModBelow) {
  write_file(game / "winhttp.dll", "original");
  put_zip("low.zip", {{.name = "BepInEx/plugins/Low/shared.dll", .data = "low's", .method = 8},
                      {.name = "winhttp.dll", .data = "low's proxy", .method = 8}});
  put_zip("high.zip", {{.name = "BepInEx/plugins/Low/shared.dll", .data = "high's", .method = 8},
                       {.name = "winhttp.dll", .data = "high's proxy", .method = 8}});
  install("low");
  install("high");
  EXPECT_EQ(read_file(plugins / "Low" / "shared.dll"), "high's");
  uninstall("high");
  EXPECT_EQ(read_file(plugins / "Low" / "shared.dll"), "low's");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "low's proxy");
  uninstall("low");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "original");
  EXPECT_EQ(game_tree(),
            (std::vector<std::string>{"BepInEx/", "BepInEx/config/", "BepInEx/plugins/",
                                      "QuillMarsh.exe", "winhttp.dll"}));
  EXPECT_FALSE(fs::exists(data / "backups"));
}

// Saved originals outlive a lost record: the next install of the mod keeps
// them rather than saving the mod's own bytes in their place.
TEST_F(InstallTest, OriginalsOutliveAResetRegistry) {
  write_file(game / "winhttp.dll", "original");
  put_zip("pack.zip", {{.name = "winhttp.dll", .data = "pack's", .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  install("pack");
  ASSERT_TRUE(save_registry(app, Registry{}));
  install("pack");
  EXPECT_EQ(read_file(data / "backups" / "pack" / "winhttp.dll"), "original");
  uninstall("pack");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "original");
  EXPECT_FALSE(fs::exists(data / "backups"));
}

// An uninstall whose registry write fails keeps the record; the next one
// must still put the original back, not delete it as the mod's file.
TEST_F(InstallTest, AnOriginalSurvivesAFailedUninstall) {
  write_file(game / "winhttp.dll", "original");
  put_zip("pack.zip", {{.name = "winhttp.dll", .data = "pack's", .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  install("pack");
  fs::permissions(data / "registry.json", fs::perms::owner_read);
  auto failed = uninstall_mod(app, "pack");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  // The game folder is left as it was, the original still saved.
  EXPECT_EQ(read_file(game / "winhttp.dll"), "pack's");
  EXPECT_EQ(read_file(plugins / "Pack" / "p.dll"), "p");
  EXPECT_EQ(read_file(data / "backups" / "pack" / "winhttp.dll"), "original");
  fs::permissions(data / "registry.json", fs::perms::owner_read | fs::perms::owner_write);
  uninstall("pack");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "original");
  EXPECT_TRUE(registry().mods.empty());
  EXPECT_FALSE(fs::exists(data / "backups" / "pack"));
}

TEST_F(InstallTest, AnOriginalComesBackWhenTheModsFileIsGone) {
  write_file(game / "BepInEx" / "core" / "loader.dll", "original");
  put_zip("pack.zip", {{.name = "BepInEx/core/loader.dll", .data = "pack's", .method = 8}});
  install("pack");
  fs::remove_all(game / "BepInEx" / "core");
  uninstall("pack");
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "loader.dll"), "original");
  EXPECT_FALSE(fs::exists(data / "backups" / "pack"));
}

// A hand-edited registry.json never aims the uninstall outside the game folder.
TEST_F(InstallTest, UninstallStaysInsideTheGameFolder) {
  write_file(tmp / "outside.txt", "keep");
  write_file(tmp / "victim" / "v.dll", "keep");
  write_file(plugins / "Evil" / "e.dll", "e");
  ASSERT_TRUE(save_registry(
      app, Registry{{InstalledRecord{
               "evil",
               "Evil",
               "evil.zip",
               utc_now(),
               {"../outside.txt", (tmp / "outside.txt").string(),
                "BepInEx/plugins/../../../victim/v.dll", "BepInEx/plugins/Evil/e.dll"},
               "BepInEx/plugins/../../victim"}}}));
  uninstall("evil");
  EXPECT_EQ(read_file(tmp / "outside.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "victim" / "v.dll"), "keep");
  EXPECT_FALSE(fs::exists(plugins / "Evil"));
  EXPECT_TRUE(registry().mods.empty());
}

TEST_F(InstallTest, BlankGamePathRefusesTheUninstall) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  install("ok");
  set_game_path(" \t");
  auto refused = uninstall_mod(app, "ok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Set the QuillMarsh game path in Settings first");
  EXPECT_EQ(registry().mods.size(), 1u);
  EXPECT_TRUE(fs::exists(plugins / "Ok" / "ok.dll"));
}

// What each command answers first: the game folder before the registry for
// an install, the record before the game folder for an uninstall, and a
// listing that fails after an uninstall answers with the uninstall done.
TEST_F(InstallTest, AnswersComeInTheCommandsOrder) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  install("ok");
  struct Case {
    std::string what, game_path, file, text;
    std::function<Result<ModEntry>()> run;
    std::string error;
    std::size_t records_after;
  } cases[] = {
      {"install, blank game path, damaged registry", " ", "registry.json", "{\"mods\":[",
       [&] { return install_mod(app, "ok"); }, "Set the QuillMarsh game path in Settings first", 1},
      {"uninstall of a mod without a record, blank game path", " ", "", "",
       [&] { return uninstall_mod(app, "ghost"); }, "Mod 'ghost' is not installed", 1},
      {"uninstall with a damaged links file", game.string(), "nexus_links.json", "{\"links\":null}",
       [&] { return uninstall_mod(app, "ok"); },
       "Invalid nexus_links.json: invalid type: null, expected a map at line 1 column 13", 0},
  };
  for (const Case& c : cases) {
    set_game_path(c.game_path);
    const std::string registry_text = read_file(data / "registry.json");
    if (!c.file.empty()) write_file(data / c.file, c.text);
    auto answer = c.run();
    EXPECT_EQ(answer ? std::string("answered an entry") : answer.error(), c.error) << c.what;
    if (c.file == "nexus_links.json") fs::remove(data / c.file);
    if (c.file == "registry.json") {
      EXPECT_EQ(read_file(data / "registry.json"), c.text) << c.what;
      write_file(data / "registry.json", registry_text);
    }
    EXPECT_EQ(registry().mods.size(), c.records_after) << c.what;
    EXPECT_EQ(fs::exists(plugins / "Ok" / "ok.dll"), c.records_after == 1) << c.what;
  }
}

// Install, remove, the listing and the zip replacement make the library
// folder before they read the registry: a folder that cannot be made is the
// answer even with a damaged registry, and a missing folder is made before
// the registry's error is answered.
TEST_F(InstallTest, TheLibraryFolderIsMadeBeforeTheRegistryIsRead) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  const fs::path source = put_zip(tmp / "new.zip", entries({"Ok/new.dll"}));
  expect_library_folder_made_first(
      {
          {"install", [&] { return answer(install_mod(app, "ok")); }},
          {"remove", [&] { return answer(remove_mod(app, "ok")); }},
          {"listing", [&] { return answer(list_mods(app)); }},
          {"replacement by id", [&] { return answer(replace_library_zip(app, "ok", source)); }},
          {"replacement by zip file",
           [&] { return answer(replace_library_zip_file(app, "ok.zip", source)); }},
      },
      [&] { EXPECT_FALSE(fs::exists(plugins / "Ok")); });
}

// The listing after the install fails (the zip went meanwhile): its answer
// comes with the mod installed and recorded. The zip is taken away while the
// install writes, which a fast machine may finish first: tried until seen.
TEST_F(InstallTest, AFailingListingAfterTheInstallKeepsTheMod) {
  std::vector<WriterEntry> many;
  for (int i = 0; i < 3000; ++i) many.push_back({.name = "Many/f" + std::to_string(i) + ".dll"});
  bool seen = false;
  for (int attempt = 0; attempt < 30 && !seen; ++attempt) {
    const fs::path zip = put_zip("many.zip", many);
    Result<ModEntry> answer = std::unexpected(std::string("not run"));
    std::atomic<bool> done = false;
    std::thread installing([&] {
      answer = install_mod(app, "many");
      done = true;
    });
    // Once the install writes into the game folder, the zip goes.
    while (!done && !fs::exists(plugins / "Many" / "f0.dll")) std::this_thread::yield();
    fs::remove(zip);
    installing.join();
    ASSERT_EQ(registry().mods.size(), 1u) << (answer ? "" : answer.error());
    EXPECT_TRUE(fs::exists(plugins / "Many" / "f2999.dll"));
    if (!answer) {
      EXPECT_EQ(answer.error(), "Mod missing after install");
      seen = true;
    }
    // Finished first: the uninstall by its record makes room for a new try.
    ASSERT_TRUE(uninstall_mod(app, "many"));
  }
  EXPECT_TRUE(seen);
}

// A folder that is not a game folder: nothing is deleted there, the record stays.
TEST_F(InstallTest, UninstallNeedsAGameFolder) {
  put_zip("ok.zip", entries({"Ok/ok.dll", "README.md"}));
  install("ok");
  fs::path home = tmp / "home-like";
  write_file(home / "BepInEx" / "plugins" / "Ok" / "ok.dll", "player's");
  set_game_path(home.string());
  auto refused = uninstall_mod(app, "ok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "QuillMarsh.exe not found at '" + home.string() + "'. Check your game path.");
  EXPECT_EQ(read_file(home / "BepInEx" / "plugins" / "Ok" / "ok.dll"), "player's");
  EXPECT_EQ(registry().mods.size(), 1u);
}

// Another game folder: the mod's files there go, but the originals saved
// from the first folder are not written into it; they are kept aside, and
// the uninstall, done, answers the mod's entry.
TEST_F(InstallTest, OriginalsGoBackOnlyWhereTheyCameFrom) {
  write_file(game / "winhttp.dll", "original");
  fs::permissions(game / "winhttp.dll", fs::perms(0755));
  put_zip("pack.zip", {{.name = "winhttp.dll", .data = "pack's", .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  install("pack");
  fs::path other = tmp / "other";
  fs::copy(game, other, fs::copy_options::recursive);
  set_game_path(other.string());
  ModEntry answer = uninstall("pack");
  EXPECT_EQ(answer.id, "pack");
  EXPECT_FALSE(answer.installed);
  EXPECT_FALSE(fs::exists(other / "winhttp.dll"));
  EXPECT_EQ(read_file(game / "winhttp.dll"), "pack's");
  EXPECT_TRUE(registry().mods.empty());
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(data / "backups"))
    kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 2u);  // the copies and the note of their game folder
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(read_file(data / "backups" / kept[0] / "winhttp.dll"), "original");
  EXPECT_EQ(read_file(data / "backups" / kept[1]), game.string());
}

// A game file a mod replaces keeps its permission bits while the mod is
// installed, as it would written in place, and its original gets them back.
TEST_F(InstallTest, AReplacedFileKeepsItsMode) {
  put_zip("pack.zip", {{.name = "run.sh", .data = "pack's", .method = 8},
                       {.name = "UnityPlayer.dll", .data = std::string(200000, 'p'), .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  for (fs::perms mode : {fs::perms(0755), fs::perms(0600), fs::perms(0444)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const char* name : {"run.sh", "UnityPlayer.dll"}) {
      write_file(game / name, "original");
      fs::permissions(game / name, mode);
    }
    install("pack");
    EXPECT_EQ(read_file(game / "run.sh"), "pack's");
    for (const char* name : {"run.sh", "UnityPlayer.dll"})
      EXPECT_EQ(fs::status(game / name).permissions(), mode) << name;
    uninstall("pack");
    for (const char* name : {"run.sh", "UnityPlayer.dll"}) {
      EXPECT_EQ(read_file(game / name), "original");
      EXPECT_EQ(fs::status(game / name).permissions(), mode) << name;
      fs::remove(game / name);
    }
    EXPECT_FALSE(fs::exists(data / "backups"));
  }
}

// The empty id's folder is the plugins folder itself.
TEST_F(InstallTest, EmptyFolderNameSweepsThePluginsFolder) {
  put_zip("___.zip", entries({"a.dll", "sub/b.dll"}));
  ModEntry m = install("");
  EXPECT_EQ(registry().mods[0].installRoot, "BepInEx/plugins/");
  EXPECT_EQ(m.installedPaths,
            (std::vector<std::string>{"BepInEx/plugins/a.dll", "BepInEx/plugins/sub/b.dll"}));
  fs::create_directories(plugins / "Empty" / "Inner");
  uninstall("");
  EXPECT_EQ(game_tree(),
            (std::vector<std::string>{"BepInEx/", "BepInEx/config/", "QuillMarsh.exe"}));
}

// ---- replace_library_zip ----

TEST_F(InstallTest, ReplaceKeepsTheInstallState) {
  put_zip("idle.zip", entries({"Idle/old.dll"}));
  put_zip("on.zip", entries({"On/old.dll"}));
  install("on");
  fs::path source = put_zip(tmp / "download.zip", entries({"On/new.dll"}));

  auto idle = replace_library_zip(app, "idle", source);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(idle->installed);
  EXPECT_EQ(read_file(library / "idle.zip"), read_file(source));

  auto on = replace_library_zip(app, "on", source);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->installed);
  EXPECT_EQ(on->installedPaths, std::vector<std::string>{"BepInEx/plugins/On/new.dll"});
  EXPECT_EQ(tree(plugins / "On"), std::vector<std::string>{"new.dll"});
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(tree(library), (std::vector<std::string>{"idle.zip", "on.zip"}));

  auto missing = replace_library_zip(app, "nope", source);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Mod 'nope' not found in library");
  auto failed = replace_library_zip(app, "on", tmp / "no-such.zip");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to replace library zip: No such file or directory (os error 2)");
  EXPECT_EQ(registry().mods.size(), 1u);  // still installed
  EXPECT_EQ(read_file(library / "on.zip"), read_file(source));
}

// A replacement of an installed mod's zip that fails, before the mod was
// taken out or after, leaves the game folder and the data folder (the
// library, the registry, the saved originals) byte for byte as they were.
TEST_F(InstallTest, AFailedReplaceLeavesTheModAsItWas) {
  write_file(game / "winhttp.dll", "the game's proxy");
  put_zip("on.zip", {{.name = "winhttp.dll", .data = "on's proxy", .method = 8},
                     {.name = "BepInEx/plugins/On/old.dll", .data = "old", .method = 8}});
  put_zip("other.zip", entries({"Other/o.dll"}));
  install("on");
  install("other");  // the record of "on" is not the last one
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string what;
    std::optional<std::string> zip;  // none: no source file
    std::string error;
    std::function<void()> before = nullptr;
  } cases[] = {
      {"a damaged entry",
       zip::testing::build_zip(
           {{.name = "BepInEx/plugins/On/new.dll", .data = "new", .method = 8},
            {.name = "BepInEx/plugins/On/bad.dll", .data = "bad", .method = 8, .crc = 7}}),
       "Invalid checksum"},
      {"not a zip", "<html>", "Invalid zip: invalid Zip archive: "},
      {"nothing to extract", zip::testing::build_zip(entries({"a/../b.dll"})),
       "Nothing was extracted from the zip"},
      {"no source file", std::nullopt,
       "Failed to replace library zip: No such file or directory (os error 2)"},
      {"the new install refused after the old one went",
       zip::testing::build_zip({{.name = "winhttp.dll", .data = "new proxy", .method = 8},
                                {.name = "BepInEx/config/new.cfg", .data = "cfg", .method = 8}}),
       "'BepInEx/config' in the game folder is a link",
       [&] {
         fs::remove_all(game / "BepInEx" / "config");
         fs::create_directory_symlink(outside, game / "BepInEx" / "config");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    fs::path source = tmp / "download.zip";
    fs::remove(source);
    if (c.zip) write_file(source, *c.zip);
    const auto game_before = testing_support::snapshot(game);
    const auto data_before = testing_support::snapshot(data);
    auto replaced = replace_library_zip(app, "on", source);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().starts_with(c.error)) << replaced.error();
    EXPECT_EQ(testing_support::snapshot(game), game_before);
    EXPECT_EQ(testing_support::snapshot(data), data_before);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

}  // namespace
}  // namespace manager::test
