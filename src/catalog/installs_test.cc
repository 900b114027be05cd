// Installing and updating catalogue mods into a real library and game
// folder, from a catalogue service on 127.0.0.1.
#include "catalog/installs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "catalog/catalog_test_support.h"
#include "catalog/client.h"
#include "manager/install.h"
#include "manager/library.h"
#include "manager/registry.h"

namespace catalog::test {
namespace {

using Installs = CatalogTest;

TEST_F(Installs, RefusalsBeforeAnyDownload) {
  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  std::vector<CatalogMod> catalog{cool};
  for (std::string bad : {"a/b", "a\\b", "..", ".", "c:d"}) {
    CatalogMod m = cool;
    m.id = bad;
    catalog.push_back(m);
  }
  serve_catalog(catalog);
  const std::pair<std::string, std::string> cases[] = {
      {"Cool-Mod", "Catalog mod 'Cool-Mod' was not found."},
      {"nothing", "Catalog mod 'nothing' was not found."},
      {"a/b", "Catalog mod id 'a/b' cannot be used as a file name."},
      {"a\\b", "Catalog mod id 'a\\b' cannot be used as a file name."},
      {"..", "Catalog mod id '..' cannot be used as a file name."},
      {".", "Catalog mod id '.' cannot be used as a file name."},
      {"c:d", "Catalog mod id 'c:d' cannot be used as a file name."},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(install_from_catalog(app, id).error(), want);
  EXPECT_EQ(requests_for("/api/catalog"), std::size(cases));
  EXPECT_EQ(requests_for("/files/cool-mod.zip"), 0u);
  EXPECT_FALSE(fs::exists(data / "cache"));
  EXPECT_TRUE(tree(library).empty());
}

TEST_F(Installs, DigestMismatchChangesNothing) {
  put_zip("cool-mod.zip", manager::test::entries({"Old.dll"}));
  ASSERT_TRUE(manager::install_mod(app, "cool-mod"));
  auto game_before = tree(game);
  auto zip_before = testing_support::read_file(library / "cool-mod.zip");

  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  cool.sha256[0] = cool.sha256[0] == '0' ? '1' : '0';
  serve_catalog({cool});
  EXPECT_EQ(install_from_catalog(app, "cool-mod").error(),
            "The download of catalog mod 'cool-mod' does not match the SHA-256 digest published in "
            "the catalog.");
  EXPECT_EQ(testing_support::read_file(library / "cool-mod.zip"), zip_before);
  EXPECT_EQ(tree(game), game_before);
  EXPECT_TRUE(downloads().empty());
}

TEST_F(Installs, NewZipJoinsTheLibrary) {
  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  for (char& c : cool.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_catalog({cool});
  auto entry = install_from_catalog(app, "cool-mod");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "cool-mod");
  EXPECT_EQ(entry->zipFile, "cool-mod.zip");
  EXPECT_FALSE(entry->installed);
  EXPECT_EQ(entry->catalogId, "cool-mod");
  EXPECT_EQ(entry->catalogVersion, "2.0");
  EXPECT_FALSE(entry->catalogUpdateAvailable);
  EXPECT_EQ(tree(library), std::vector<std::string>{"cool-mod.zip"});
  ASSERT_EQ(downloads().size(), 1u);  // the download stays in the download folder
  EXPECT_TRUE(downloads()[0].ends_with("-cool-mod.zip"));
  EXPECT_EQ(testing_support::read_file(library / "cool-mod.zip"),
            testing_support::read_file(data / "cache" / downloads()[0]));
}

TEST_F(Installs, ReplacesTheLibraryZip) {
  struct Case {
    const char* what;
    std::string zip;  // the library zip standing for the catalogue entry
    std::string catalog_id;
    bool enabled;
  };
  const Case cases[] = {
      {"disabled, same id", "cool-mod.zip", "cool-mod", false},
      {"enabled, same id", "cool-mod.zip", "cool-mod", true},
      // The library calls "Cool.Mod.zip" cool-mod; the catalogue id is not
      // its own slug, so the existing "<id>.zip" is replaced.
      {"existing target of an id that is not a slug", "Cool.Mod.zip", "Cool.Mod", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(library);
    fs::create_directories(library);
    put_zip(c.zip, manager::test::entries({"Old.dll"}));
    if (c.enabled) {
      ASSERT_TRUE(manager::install_mod(app, "cool-mod")) << c.what;
    }

    serve_catalog({offer(c.catalog_id, {"New.dll"})});
    auto entry = install_from_catalog(app, c.catalog_id);
    ASSERT_TRUE(entry) << c.what << ": " << entry.error();
    EXPECT_EQ(entry->zipFile, c.zip) << c.what;
    EXPECT_EQ(entry->installed, c.enabled) << c.what;
    EXPECT_EQ(tree(library), std::vector<std::string>{c.zip}) << c.what;
    EXPECT_EQ(testing_support::read_file(library / c.zip),
              testing_support::read_file(tmp / "scratch"))
        << c.what;
    if (c.enabled) {
      auto files = tree(plugins);
      EXPECT_TRUE(std::ranges::any_of(files, [](const std::string& f) {
        return f.ends_with("/New.dll");
      })) << c.what;
      EXPECT_FALSE(std::ranges::any_of(files, [](const std::string& f) {
        return f.ends_with("Old.dll");
      })) << c.what;
      ASSERT_TRUE(manager::uninstall_mod(app, "cool-mod"));
    }
  }
}

TEST_F(Installs, MatchesByCatalogIdOfTheListing) {
  // The library zip's own id differs, but its bytes are the catalogue's file,
  // so the listing gives it the catalogue id and its zip is the one replaced.
  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  fs::copy_file(tmp / "scratch", library / "Downloaded Thing.zip");
  serve_catalog({cool});
  auto entry = install_from_catalog(app, "cool-mod");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "downloaded-thing");
  EXPECT_EQ(entry->catalogId, "cool-mod");
  EXPECT_EQ(tree(library), std::vector<std::string>{"Downloaded Thing.zip"});
}

TEST_F(Installs, ReinstallsAnEnabledModMatchedByCatalogId) {
  // The enabled mod "thing" is installed under a name that slugs to the
  // catalogue id, so the listing gives it that catalogue id.
  put_zip("thing.zip", manager::test::entries({"Old.dll"}));
  ASSERT_TRUE(manager::install_mod(app, "thing"));
  manager::Registry reg = registry();
  ASSERT_EQ(reg.mods.size(), 1u);
  reg.mods[0].name = "Cool Mod";
  ASSERT_TRUE(manager::save_registry(app, reg));

  serve_catalog({offer("cool-mod", {"New.dll"})});
  auto entry = install_from_catalog(app, "cool-mod");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "thing");
  EXPECT_EQ(entry->zipFile, "thing.zip");
  EXPECT_TRUE(entry->installed);
  EXPECT_EQ(tree(library), std::vector<std::string>{"thing.zip"});
  EXPECT_EQ(testing_support::read_file(library / "thing.zip"),
            testing_support::read_file(tmp / "scratch"));
  auto files = tree(plugins);
  EXPECT_TRUE(
      std::ranges::any_of(files, [](const std::string& f) { return f.ends_with("/New.dll"); }));
  EXPECT_FALSE(
      std::ranges::any_of(files, [](const std::string& f) { return f.ends_with("Old.dll"); }));
  ASSERT_TRUE(manager::uninstall_mod(app, "thing"));
}

TEST_F(Installs, NeverWritesIntoAnotherZipOfTheSameId) {
  // Each case: the library's zips (name, files; "=" for the catalogue's own
  // file), the catalogue id installed twice, and what each install gives.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> zips;
    std::string catalog_id;
    std::string error;        // both installs; empty: both succeed
    std::string written_zip;  // the zip that then holds the catalogue file
  };
  const std::string cool_taken =
      "A mod with the id 'cool-mod' is already in the library: 'Cool Mod.zip'";
  const Case cases[] = {
      {"the player's own zip under the slug of an id that is not a slug",
       {{"Cool Mod.zip", "Own.dll"}},
       "Cool_Mod",
       cool_taken,
       ""},
      {"an existing target whose id an earlier zip has",
       {{"Cool Mod.zip", "Own.dll"}, {"Cool.Mod.zip", "Old.dll"}},
       "Cool.Mod",
       cool_taken,
       ""},
      {"an older copy beside the player's zip of that id",
       {{"Cool Mod.zip", "Own.dll"}, {"Cool_Mod.zip", "Old.dll"}},
       "Cool_Mod",
       cool_taken,
       ""},
      {"a zip matched by its bytes shares its id with an earlier zip",
       {{"X.zip", "Own.dll"}, {"x_.zip", "="}},
       "x_",
       "",
       "x_.zip"},
      {"an id that is not a slug, nothing else under its slug",
       {{"other.zip", "Own.dll"}},
       "Cool_Mod",
       "",
       "Cool_Mod.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(library);
    fs::create_directories(library);
    CatalogMod entry = offer(c.catalog_id, {"New.dll"});
    serve_catalog({entry});
    std::map<std::string, std::string> before;
    for (const auto& [zip, file] : c.zips) {
      if (file == "=")
        fs::copy_file(tmp / "scratch", library / zip);
      else
        put_zip(zip, manager::test::entries({file}));
      before[zip] = testing_support::read_file(library / zip);
    }
    for (int round = 0; round < 2; ++round) {
      auto installed = install_from_catalog(app, c.catalog_id);
      if (!c.error.empty()) {
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        continue;
      }
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(installed->zipFile, c.written_zip);
    }
    // Only the zip that stands for the entry ever changes.
    for (const auto& [zip, bytes] : before) {
      if (zip != c.written_zip) {
        EXPECT_EQ(testing_support::read_file(library / zip), bytes) << zip;
      }
    }
    std::vector<std::string> want;
    for (const auto& [zip, bytes] : before) want.push_back(zip);
    if (!c.written_zip.empty()) {
      EXPECT_EQ(testing_support::read_file(library / c.written_zip),
                testing_support::read_file(tmp / "scratch"));
      if (!before.contains(c.written_zip)) want.push_back(c.written_zip);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(library), want);
  }
}

// A catalogue update that fails leaves the game folder and the data folder
// (registry, library, saved originals) as they were, but for the download.
class FailedUpdate : public CatalogTest {
 protected:
  std::map<std::string, std::string> game_and_data(const fs::path& g) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : testing_support::snapshot(g)) out["game:" + k] = v;
    for (auto& [k, v] : testing_support::snapshot(data))
      if (!k.starts_with("cache/")) out["data:" + k] = v;
    return out;
  }

  // An enabled mod that overwrote a game file, listed before another one.
  void install_working_mod(const fs::path& g) {
    testing_support::write_file(g / "winhttp.dll", "the game's proxy");
    put_zip("cool-mod.zip", {{.name = "winhttp.dll", .data = "old proxy", .method = 8},
                             {.name = "BepInEx/plugins/Cool/Old.dll", .data = "old", .method = 8}});
    put_zip("other.zip", manager::test::entries({"Other/o.dll"}));
    ASSERT_TRUE(manager::install_mod(app, "cool-mod"));
    ASSERT_TRUE(manager::install_mod(app, "other"));
  }
};

// A damaged zip (its digest published as it is) is refused before the
// working mod is touched.
TEST_F(FailedUpdate, ADamagedZipIsRefusedFirst) {
  install_working_mod(game);
  serve_catalog({offer_zip(
      "cool-mod",
      zip::testing::build_zip(
          {{.name = "BepInEx/plugins/Cool/New.dll", .data = "new", .method = 8},
           {.name = "BepInEx/plugins/Cool/Bad.dll", .data = "bad", .method = 8, .crc = 7}}))});
  ASSERT_TRUE(fetch_catalog(app));
  const auto before = game_and_data(game);
  auto updated = update_catalog_mod(app, "cool-mod");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Invalid checksum");
  EXPECT_EQ(game_and_data(game), before);
}

// The game folder on a file system too small for the new version: its
// install fails after the old mod was taken out, which then goes back in.
TEST_F(FailedUpdate, AFullGameDiskPutsTheWorkingModBack) {
  testing_support::SmallDisk disk(tmp / "small", "1m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  fs::path g = tmp / "small" / "game";
  testing_support::write_file(g / "QuillMarsh.exe", "exe");
  fs::create_directories(g / "BepInEx" / "plugins");
  fs::create_directories(g / "BepInEx" / "config");
  set_game_path(g.string());
  install_working_mod(g);
  std::string big(1536 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  serve_catalog({offer_zip(
      "cool-mod",
      zip::testing::build_zip({{.name = "winhttp.dll", .data = "new proxy", .method = 8},
                               {.name = "BepInEx/plugins/Cool/Big.dll", .data = big}}))});
  const auto before = game_and_data(g);
  auto installed = install_from_catalog(app, "cool-mod");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "No space left on device (os error 28)");
  EXPECT_EQ(game_and_data(g), before);
}

TEST_F(Installs, RunningGameBlocksReplacementOnly) {
  put_zip("old-mod.zip", manager::test::entries({"Old.dll"}));
  serve_catalog({offer("old-mod", {"New.dll"}), offer("new-mod", {"Other.dll"})});
  manager::test::RunningGame running(tmp / "running");
  EXPECT_EQ(install_from_catalog(app, "old-mod").error(), manager::kGameRunningText);
  auto added = install_from_catalog(app, "new-mod");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, "new-mod");
}

// The catalogue's commands list the library as install and remove do: its
// folder is made before the registry is read, so a folder that cannot be
// made is the answer even with a damaged registry, and a missing folder is
// made before the registry's error is answered.
TEST_F(Installs, TheLibraryFolderIsMadeBeforeTheRegistryIsRead) {
  serve_catalog({offer("cool-mod", {"New.dll"})});
  expect_library_folder_made_first(
      {
          {"catalogue install", [&] { return answer(install_from_catalog(app, "cool-mod")); }},
          {"catalogue update", [&] { return answer(update_catalog_mod(app, "cool-mod")); }},
      },
      [&] { EXPECT_TRUE(tree(plugins).empty()); });
}

TEST_F(Installs, UpdateCatalogMod) {
  put_zip("cool-mod.zip", manager::test::entries({"Old.dll"}));
  put_zip("own-mod.zip", manager::test::entries({"Own.dll"}));
  serve_catalog({offer("cool-mod", {"New.dll"})});

  // Nothing fetched yet in this process: no mod has a catalogue id.
  EXPECT_EQ(update_catalog_mod(app, "cool-mod").error(), "This mod is not in the catalog.");
  EXPECT_EQ(update_catalog_mod(app, "missing").error(), "Mod 'missing' not found");
  EXPECT_TRUE(server->requests().empty());

  ASSERT_TRUE(fetch_catalog(app));
  EXPECT_EQ(update_catalog_mod(app, "own-mod").error(), "This mod is not in the catalog.");
  auto updated = update_catalog_mod(app, "cool-mod");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(updated->catalogUpdateAvailable);
  EXPECT_EQ(testing_support::read_file(library / "cool-mod.zip"),
            testing_support::read_file(tmp / "scratch"));
}

}  // namespace
}  // namespace catalog::test
