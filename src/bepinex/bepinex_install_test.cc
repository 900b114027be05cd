// Installing the loader from a local builds site into a game folder.
#include "bepinex/bepinex_install.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bepinex/test_fixture.h"
#include "http/http.h"
#include "manager/game.h"

namespace {

using bepinex::testing::dir_entry;
using bepinex::testing::file_entry;
using bepinex::testing::LoaderTest;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::read_file;
using testing_support::write_file;

// Lists whatever lies directly in the cache folder, files under a temporary name included. A
// folder that was never made gives an empty list, so callers can expect "nothing left" without
// caring whether the install got as far as making it.
std::vector<std::filesystem::path> cache_files(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(data / "cache")) return files;
  for (const auto& e : std::filesystem::directory_iterator(data / "cache"))
    files.push_back(e.path());
  return files;
}

// The table pairs names that differ in one point only. "BepInEx/plugins/" is the folder's own
// entry and is kept, while "BepInEx/plugins/sub/" lies inside it and is skipped; for the cache
// folders even the own entry is skipped. "BepInEx/pluginsx/x.dll" and
// "other/BepInEx/plugins/x.dll" show that whole components are compared, counted from the start of
// the name.
TEST(SkipList, RefusesThePlayersFoldersInEveryForm) {
  struct Case {
    std::string name;
    bool skipped;
  } cases[] = {
      {"BepInEx/plugins/x.dll", true},
      {"bepinex/PLUGINS/x.dll", true},
      {"BepInEx\\config\\x.cfg", true},
      {"./BepInEx/plugins/x.dll", true},
      {"BepInEx//config/x.cfg", true},
      {"BepInEx/./plugins/x.dll", true},
      {".\\BepInEx\\\\plugins\\sub\\x.dll", true},
      {"BepInEx/plugins/sub/", true},
      {"BepInEx/cache/x", true},
      {"BepInEx/interop/x.dll", true},
      {"BepInEx/unity-libs/x.dll", true},
      {"BepInEx/cache/", true},
      {"BepInEx/interop/", true},
      {"./bepinex//Unity-Libs/", true},
      {"BepInEx\\interop\\", true},
      // A file of a cache folder's name is the loader's own file.
      {"./bepinex//Unity-Libs", false},
      {"BepInEx/cache", false},
      {"BepInEx/plugins/", false},
      {"BepInEx/config/", false},
      {"BepInEx/plugins", false},
      {"BepInEx/core/BepInEx.Unity.IL2CPP.dll", false},
      {"BepInEx/pluginsx/x.dll", false},
      {"BepInEx/cachex", false},
      {"plugins/x.dll", false},
      {"other/BepInEx/plugins/x.dll", false},
      {"winhttp.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bepinex::is_skipped_entry(c.name), c.skipped) << c.name;
}

// Runs extract_bepinex_zip directly on archives built in memory, with no server and no game
// program. `tmp` must stay declared before `game` and `zip`, because their initialisers use it and
// members are initialised in declaration order.
class Extract : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  std::filesystem::path game = tmp / "game";
  std::filesystem::path zip = tmp / "loader.zip";

  void SetUp() override {
    // Extraction keeps its journal in the data folder, so that folder is set up first. A failed
    // ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(manager::ensure_data_files(app));
    std::filesystem::create_directories(game);
  }

  Status extract(const std::vector<zip::testing::WriterEntry>& entries) {
    // The `zip` before "::" is the namespace although a member has the same name: lookup in front
    // of "::" considers only namespaces and types. The first argument is the member.
    write_file(zip, zip::testing::build_zip(entries));
    return bepinex::extract_bepinex_zip(app, zip, game);
  }
};

// One archive mixes the ordinary loader files with names that must be skipped, and extraction must
// still succeed: a refused name is passed over and does not fail the install.
TEST_F(Extract, LaysTheLoaderIntoTheGameFolderAndLeavesThePlayersFilesAlone) {
  std::filesystem::create_directories(game);
  write_file(game / "BepInEx" / "plugins" / "mine.dll", "player plugin");
  write_file(game / "BepInEx" / "plugins" / "x.dll", "player x");
  write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "player config");
  write_file(game / "BepInEx" / "config" / "x.cfg", "player x config");
  write_file(game / "winhttp.dll", "old doorstop");
  // 0755 differs from the 0644 expected of new files, so the check further down can tell kept
  // permission bits from default ones.
  std::filesystem::permissions(game / "winhttp.dll", std::filesystem::perms(0755));
  // The archive has no such file. It must survive, because extraction lays files over the folder
  // and does not clear out what an older build left.
  write_file(game / "BepInEx" / "core" / "stale.dll", "from an older build");

  auto entries = bepinex::testing::loader_entries("6.0.0-be.754");
  // Besides the skip list, these names try to leave the game folder by "..", a root or a drive
  // prefix. "x..y.txt" climbs nowhere but is skipped too, since the rule looks for ".." anywhere
  // in the name. The slash at the end of "BepInEx/interop/" makes it a folder name even though it
  // is added as a file entry.
  for (std::string name :
       {"./BepInEx/plugins/x.dll", "BepInEx//config/x.cfg", "BepInEx\\config\\x.cfg",
        "bepinex/PLUGINS/x.dll", "BepInEx/unity-libs/x.dll", "BepInEx/cache/x", "../x.dll",
        "a/../b", "x..y.txt", "/x.dll", "C:/x.dll", "BepInEx/interop/"})
    entries.push_back(file_entry(name, "hostile"));
  entries.push_back(dir_entry("BepInEx/unity-libs/"));
  ASSERT_TRUE(extract(entries));

  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "mine.dll"), "player plugin");
  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "x.dll"), "player x");
  EXPECT_EQ(read_file(game / "BepInEx" / "config" / "BepInEx.cfg"), "player config");
  EXPECT_EQ(read_file(game / "BepInEx" / "config" / "x.cfg"), "player x config");
  EXPECT_FALSE(std::filesystem::exists(game / "BepInEx" / "plugins" / "bundled.dll"));
  // For "a/../b" both "a" and "b" are checked: one would be left by making the folders step by
  // step, the other by resolving the name first.
  for (auto gone :
       {"BepInEx/cache", "BepInEx/interop", "BepInEx/unity-libs", "x..y.txt", "a", "b", "x.dll"})
    EXPECT_FALSE(std::filesystem::exists(game / gone)) << gone;
  // "../x.dll" seen from tmp/game would land here, one level above the game folder.
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.dll"));
  EXPECT_EQ(read_file(game / "winhttp.dll"), "doorstop");
  // A replaced file keeps its permission bits; a new one gets the usual.
  EXPECT_EQ(std::filesystem::status(game / "winhttp.dll").permissions(),
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(game / "doorstop_config.ini").permissions(),
            std::filesystem::perms(0644));
  EXPECT_EQ(read_file(game / "doorstop_config.ini"), "[General]");
  EXPECT_EQ(read_file(game / "dotnet" / "coreclr.dll"), "clr");
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "stale.dll"), "from an older build");
  // The version given to loader_entries is read back out of the extracted DLL, so the file has
  // arrived in a form that the version reader accepts.
  EXPECT_EQ(bepinex::query_loader_version(bepinex::loader_file(game)), "6.0.0-be.754");
}

// The smallest archive that passes: one file entry, with no folder entries at all. BepInEx/core
// must come from the file's own path and BepInEx/plugins from the step after the last entry.
TEST_F(Extract, MakesPluginsEvenWhenTheArchiveHasNone) {
  ASSERT_TRUE(extract({file_entry("BepInEx/core/BepInEx.Unity.IL2CPP.dll", "dll")}));
  EXPECT_TRUE(std::filesystem::is_directory(game / "BepInEx" / "plugins"));
}

TEST_F(Extract, FolderEntriesOfThePlayersFoldersAreMadeThoseOfTheCachesAreNot) {
  ASSERT_TRUE(extract({dir_entry("BepInEx/plugins/"), dir_entry("BepInEx/config/"),
                       dir_entry("BepInEx/cache/"), dir_entry("BepInEx/interop/"),
                       dir_entry("BepInEx/unity-libs/"), dir_entry("BepInEx/plugins/sub/"),
                       dir_entry("BepInEx/config/sub/"),
                       file_entry("BepInEx/core/BepInEx.Unity.IL2CPP.dll", "dll")}));
  // This is the telling check of the two, because BepInEx/plugins is made after every extraction
  // anyway, while BepInEx/config can come only from its own entry.
  EXPECT_TRUE(std::filesystem::is_directory(game / "BepInEx" / "config"));
  EXPECT_TRUE(std::filesystem::is_directory(game / "BepInEx" / "plugins"));
  for (auto absent : {"cache", "interop", "unity-libs", "plugins/sub", "config/sub"})
    EXPECT_FALSE(std::filesystem::exists(game / "BepInEx" / absent)) << absent;
}

// Without a slash at the end, "BepInEx/cache" is an ordinary file and is written.
// "BepInEx/interop/x.dll" lies inside a cache folder, so it is skipped and its parent folder is
// not made either.
TEST_F(Extract, AFileNamedLikeACacheFolderIsExtracted) {
  ASSERT_TRUE(
      extract({file_entry("BepInEx/cache", "a file"), file_entry("BepInEx/interop/x.dll", "x"),
               file_entry("BepInEx/core/BepInEx.Unity.IL2CPP.dll", "dll")}));
  EXPECT_EQ(read_file(game / "BepInEx" / "cache"), "a file");
  EXPECT_FALSE(std::filesystem::exists(game / "BepInEx" / "interop"));
}

TEST_F(Extract, Failures) {
  struct Case {
    std::string name;
    std::optional<std::string> zip_bytes;  // none: no file at all
    std::string error_start;
  } cases[] = {
      {"missing loader",
       zip::testing::build_zip(
           {file_entry("BepInEx/core/other.dll", "x"), file_entry("winhttp.dll", "d")}),
       "Install finished but BepInEx.Unity.IL2CPP.dll is missing."},
      {"not a zip", std::string("<html>not found</html>"),
       "Invalid BepInEx zip: invalid Zip archive"},
      {"no file", std::nullopt, "Failed to open download: No such file or directory (os error 2)"},
      {"encrypted entry, even a skipped one",
       zip::testing::build_zip({{.name = "BepInEx/plugins/x.dll", .data = "x", .flags = 0x801},
                                file_entry("BepInEx/core/BepInEx.Unity.IL2CPP.dll", "dll")}),
       "unsupported Zip archive: Password required to decrypt file"},
  };
  for (const auto& c : cases) {
    // Without this, the "no file" case would find the archive of the case before it.
    std::filesystem::remove(zip);
    if (c.zip_bytes) write_file(zip, *c.zip_bytes);
    auto done = bepinex::extract_bepinex_zip(app, zip, game);
    ASSERT_FALSE(done) << c.name;
    // Only the start is compared, so the reader may add details after the fixed part of its
    // message.
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
    // Nothing written before the failure stays.
    EXPECT_TRUE(std::filesystem::is_empty(game)) << c.name;
  }
}

// Installing asks whether the game runs, so these tests never overlap with
// tests (here or in other programs) that start a process named like it.
class Install : public LoaderTest {
 protected:
};

// The whole path in one go: page, download, extraction, clean-up and status. The answer is
// compared as complete JSON, so a renamed, added or reordered field fails here. updateAvailable is
// false because the status is worked out after the extraction, when the local build 754 is no
// longer below the latest 754.
TEST_F(Install, DownloadsExtractsDeletesTheDownloadAndAnswersTheNewStatus) {
  make_game_exe();
  write_file(game / "BepInEx" / "plugins" / "mine.dll", "player plugin");
  auto status = bepinex::install_bepinex(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(
      json::write(*status, json::Style::Compact),
      R"({"installed":true,"localVersion":"6.0.0-be.754","localBuild":754,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":")" +
          site.url(std::string(bepinex::testing::kArtifactPath)) +
          R"(","latestCommit":"","updateAvailable":false,"message":"BepInEx is up to date (6.0.0-be.754)."})");
  EXPECT_EQ(read_file(game / "BepInEx" / "plugins" / "mine.dll"), "player plugin");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "doorstop");
  // Only the download is deleted; the cache folder itself stays, as the next line checks.
  EXPECT_TRUE(cache_files(data).empty());
  EXPECT_TRUE(std::filesystem::is_directory(data / "cache"));

  // Page, artifact, page again for the answer; each with the fixed User-Agent.
  auto requests = site.requests();
  // An ASSERT, because requests[1] is read next and a shorter list would be indexed past its end.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, bepinex::testing::kArtifactPath);
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "QuillMarsh-Mod-Manager/0.1");
}

TEST_F(Install, RefusalsComeBeforeAnyRequest) {
  // No QuillMarsh.exe, with and without a BepInEx folder; then a blank path.
  EXPECT_EQ(bepinex::install_bepinex(app).error(), "Set a valid QuillMarsh game path first.");
  // A BepInEx folder alone does not make the path valid; the game program decides.
  std::filesystem::create_directories(game / "BepInEx");
  EXPECT_EQ(bepinex::install_bepinex(app).error(), "Set a valid QuillMarsh game path first.");
  std::filesystem::create_directories(game / "QuillMarsh.exe");  // a folder is not the game
  EXPECT_EQ(bepinex::install_bepinex(app).error(), "Set a valid QuillMarsh game path first.");
  save_game_path("  ");
  EXPECT_EQ(bepinex::install_bepinex(app).error(), "Set a valid QuillMarsh game path first.");
  // One look after all four attempts is enough, as a request made by any of them would show here.
  EXPECT_TRUE(site.requests().empty());
}

// With an empty path as well as a running game, two refusals are possible. Getting the text about
// the running game shows that this check comes first.
TEST_F(Install, ARunningGameIsRefusedFirst) {
  save_game_path("");  // even the game path is not looked at
  testing_support::SleepingProcess running(tmp / "QuillMarsh.exe");
  ASSERT_TRUE(running.started());
  // Starting the process does not mean it can be seen yet. Without the wait, the install could
  // look too early and answer with the game path error instead.
  running.wait_until(manager::is_game_running);
  auto status = bepinex::install_bepinex(app);
  // Stopped before the checks, so that the process named like the game runs no longer than the
  // call needs it.
  running.stop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "QuillMarsh is running. Close the game before installing or updating BepInEx.");
  EXPECT_TRUE(site.requests().empty());
}

// A failed extraction leaves the game folder byte for byte as it was, the
// player's older loader included; the download stays in cache.
TEST_F(Install, FailuresAfterTheDownloadKeepItInCacheAndTheGameFolderAsItWas) {
  make_game_exe();
  put_loader("6.0.0-be.700");
  write_file(game / "winhttp.dll", "old doorstop");
  // The snapshots record the permission bits along with the content, so putting the file back with
  // the right bytes but without 0755 would fail the comparison.
  std::filesystem::permissions(game / "winhttp.dll", std::filesystem::perms(0755));
  write_file(game / "BepInEx" / "plugins" / "mine.dll", "player plugin");
  write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "player config");
  auto damaged = bepinex::testing::loader_entries("6.0.0-be.754");
  // The wrong checksum sits in the last entry. By the time it is noticed the entries before it
  // have been extracted, so there is real work to undone.
  damaged.push_back({.name = "dotnet/late.dll", .data = "late", .method = 8, .crc = 7});
  struct Case {
    std::string name;
    std::string zip_bytes;
    std::string error_start;
    std::string file_in_the_way = "";  // a file where the archive has a folder
    // False only for the archive without a loader. The final check asks whether the loader file
    // exists in the game folder, and an older loader left there would satisfy it, turning the
    // expected failure into a success.
    bool old_loader = true;
  } cases[] = {
      {"no loader in the archive",
       zip::testing::build_zip({file_entry("winhttp.dll", "d"), file_entry("dotnet/x.dll", "x")}),
       "Install finished but BepInEx.Unity.IL2CPP.dll is missing.", "", false},
      {"not a zip", "<html>oops</html>", "Invalid BepInEx zip: "},
      {"a damaged entry", zip::testing::build_zip(damaged), "Invalid checksum"},
      {"a file where a folder should be", zip, "Not a directory (os error 20)", "dotnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its download here on purpose; removing it lets the count below be
    // exactly one.
    std::filesystem::remove_all(data / "cache");
    if (!c.file_in_the_way.empty()) write_file(game / c.file_in_the_way, "in the way");
    std::filesystem::remove_all(game / "BepInEx" / "core");
    if (c.old_loader) put_loader("6.0.0-be.700");
    // Taken once the case is fully arranged, the file in the way included, and right before the
    // install.
    const auto before = testing_support::snapshot(game);
    // Sets the archive that the site serves. The last case took its copy of the fixture's own
    // archive when the table was built, so overwriting `zip` here does not change it.
    zip = c.zip_bytes;
    auto status = bepinex::install_bepinex(app);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with(c.error_start)) << status.error();
    EXPECT_EQ(testing_support::snapshot(game), before);
    // A journal still present would mean that the undoing had not finished and was left for the
    // next start.
    EXPECT_FALSE(std::filesystem::exists(data / "operation.journal"));
    auto files = cache_files(data);
    ASSERT_EQ(files.size(), 1u);
    std::string file_name = files[0].filename().string();
    // The part between prefix and suffix is the time in seconds, which a test cannot foretell.
    EXPECT_TRUE(file_name.starts_with("bepinex-il2cpp-win-x64-") && file_name.ends_with(".zip"))
        << file_name;
    // The kept file is the complete download, even when it is no archive at all.
    EXPECT_EQ(read_file(files[0]), c.zip_bytes);
    // Removed only now, because the snapshot comparison above counts this file as part of the game
    // folder.
    if (!c.file_in_the_way.empty()) std::filesystem::remove(game / c.file_in_the_way);
  }
}

// The game folder on a file system too small for the new loader: the old
// one stays byte for byte.
TEST_F(Install, AFullGameDiskKeepsTheOldLoader) {
  testing_support::SmallDisk disk(tmp / "small", "1m");
  // Where the small file system cannot be set up, the test is skipped and does not fail.
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  // `game` moves first, since the saved path and the files made below must all be on the small
  // disk.
  game = tmp / "small" / "game";
  save_game_path(game.string());
  make_game_exe();
  put_loader("6.0.0-be.700");
  write_file(game / "winhttp.dll", "old doorstop");
  // 1536 * 1024 is 1,572,864 bytes, half as much again as the 1 MiB disk, so this file alone
  // cannot fit.
  std::string big(1536 * 1024, '\0');
  // Fills the file with changing bytes instead of one repeated value: i = 1 gives 7919 >> 5 = 247,
  // i = 2 gives 15838 >> 5 = 494, of which the low byte 238 is kept.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  auto entries = bepinex::testing::loader_entries("6.0.0-be.754");
  // Added last, so the ordinary loader files come first in the archive and the disk fills up only
  // after them.
  entries.push_back({.name = "dotnet/big.dll", .data = big});
  zip = zip::testing::build_zip(entries);
  const auto before = testing_support::snapshot(game);
  auto status = bepinex::install_bepinex(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "No space left on device (os error 28)");
  EXPECT_EQ(testing_support::snapshot(game), before);
}

// A link below the game folder is never written through: the install is
// refused and undone, the link and what it points at stay as they were.
TEST_F(Install, LinksInTheGameFolderAreNeverFollowed) {
  // Lies beside the game folder, not in it, so anything written through a link would show up in a
  // snapshot of its own.
  const std::filesystem::path outside = tmp / "outside";
  struct Case {
    std::string name;
    std::function<void()> make_link;
    std::string error;
  } cases[] = {
      {"a linked core folder",
       [&] {
         // Has the same name as the loader in the archive; following the link would overwrite
         // exactly this file.
         write_file(outside / "BepInEx.Unity.IL2CPP.dll", "outside loader");
         std::filesystem::create_directories(game / "BepInEx");
         std::filesystem::create_directory_symlink(outside, game / "BepInEx" / "core");
       },
       "'BepInEx/core' in the game folder is a link or leads through one; the loader is never "
       "written through links"},
      {"a linked proxy file",
       [&] {
         write_file(outside / "winhttp.dll", "outside proxy");
         std::filesystem::create_symlink(outside / "winhttp.dll", game / "winhttp.dll");
       },
       "'winhttp.dll' in the game folder is a link or leads through one; the loader is never "
       "written through links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points at, so the target folder needs its
    // own call on the next line.
    std::filesystem::remove_all(game);
    std::filesystem::remove_all(outside);
    make_game_exe();
    write_file(game / "BepInEx" / "plugins" / "mine.dll", "player plugin");
    c.make_link();
    const auto game_before = testing_support::snapshot(game);
    const auto outside_before = testing_support::snapshot(outside);
    auto status = bepinex::install_bepinex(app);
    ASSERT_FALSE(status);
    // The message names the link, not the file being written: for the linked folder it is
    // 'BepInEx/core', although the entry lies below it.
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(testing_support::snapshot(game), game_before);
    EXPECT_EQ(testing_support::snapshot(outside), outside_before);
  }
}

TEST_F(Install, FailuresOfThePageAndTheDownload) {
  make_game_exe();
  const std::string artifact = site.url(std::string(bepinex::testing::kArtifactPath));
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> answer;
    std::string error;
  } cases[] = {
      {"page 404", [](const HttpRequest&) { return HttpResponse::status_only(404); },
       "Failed to fetch BepInEx builds page: " +
           site.url(std::string(bepinex::testing::kBuildsPath)) + ": status code 404"},
      {"no artifact", [](const HttpRequest&) { return HttpResponse::html("<p>nothing</p>"); },
       "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
      {"artifact 404",
       [this](const HttpRequest& r) {
         // The page still answers properly, so the failure can only come from the artifact
         // request.
         return r.path == bepinex::testing::kBuildsPath ? HttpResponse::html(page)
                                                        : HttpResponse::status_only(404);
       },
       "Failed to download BepInEx: " + artifact + ": status code 404"},
      // Cut off at the cap for builds (lowered here), not at a full disk.
      {"endless artifact",
       [this](const HttpRequest& r) {
         if (r.path == bepinex::testing::kBuildsPath) return HttpResponse::html(page);
         HttpResponse endless;
         // Such a body never ends by itself; only the size cap set below stops the download.
         endless.endless_body = true;
         return endless;
       },
       "Failed to save download: " + artifact + ": the download is larger than 1048576 bytes"},
  };
  // 1048576 bytes is 1 MiB, small enough to reach quickly, and the number appears in the expected
  // error. The default limits are put back after the loop so that later tests do not inherit the
  // cap.
  http::set_limits_for_testing({.max_download_bytes = 1048576});
  for (const auto& c : cases) {
    handler = c.answer;
    auto status = bepinex::install_bepinex(app);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name;
    // Unlike a failed extraction, a failed download leaves nothing in the cache, not even a partly
    // written file under its temporary name.
    EXPECT_TRUE(cache_files(data).empty()) << c.name;
  }
  http::set_limits_for_testing(http::Limits{});
}

// The artifact's address is the page's address with the link's remainder behind it, so a page on
// plain http yields an artifact on plain http. The first half checks that case, the second an
// https artifact that redirects to plain http.
TEST_F(Install, TheLoaderIsOnlyTakenOverHttps) {
  make_game_exe();
  // A builds page on plain http: its artifact links are plain http too.
  testing_support::HttpServer plain([this](const HttpRequest& r) {
    if (r.path == bepinex::testing::kBuildsPath) return HttpResponse::html(page);
    // A good archive is served, so nothing but the https rule can make this install fail.
    return HttpResponse::text(zip, "application/zip");
  });
  testing_support::ScopedEnv url("QMM_BEPINEX_BUILDS_URL",
                                 plain.url(std::string(bepinex::testing::kBuildsPath)));
  // The new page address takes effect with this call; setting the variable is not enough.
  services::reread_environment();
  auto status = bepinex::install_bepinex(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to download BepInEx: " +
                                plain.url(std::string(bepinex::testing::kArtifactPath)) +
                                ": only https addresses are allowed");
  EXPECT_EQ(plain.requests().size(), 1u);  // the page only
  EXPECT_FALSE(std::filesystem::exists(game / "BepInEx"));

  // An https artifact that redirects to plain http is refused as well.
  handler = [&](const HttpRequest& r) {
    if (r.path == bepinex::testing::kBuildsPath) return HttpResponse::html(page);
    // The target is the plain server from above, whose request count then shows whether the
    // redirect was followed.
    return HttpResponse::redirect(plain.url("/elsewhere.zip"));
  };
  testing_support::ScopedEnv back("QMM_BEPINEX_BUILDS_URL",
                                  site.url(std::string(bepinex::testing::kBuildsPath)));
  services::reread_environment();
  status = bepinex::install_bepinex(app);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("Failed to download BepInEx: ")) << status.error();
  // Still the one page request of the first half: the redirect was refused before anything was
  // sent to the plain address.
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
