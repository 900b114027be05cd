/*
 * Runs the library's commands against real folders on disk and checks both the answer and what is
 * left behind. Most tests lay out zips and data files through the LibraryTest fixture, call one
 * command, then compare the entries or the exact error text, the folder trees and the settings.
 * The order of the sections follows a zip's life: listed, imported, removed, moved to another
 * library folder, and put back after a move that was cut short. The cached catalogue and the
 * digest memo are reached without the app handle, so a test that fills the cache resets it before
 * and after.
 */
#include "manager/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/json.h"
#include "common/utf8.h"
#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "listing/nexus_links.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/library_test_support.h"
#include "platform/platform.h"

namespace manager::test {
namespace {

// Keeps the order of the entries, so comparing the result with a literal list checks the sorting
// as well as the filtering.
std::vector<std::string> zip_files(const std::vector<ModEntry>& mods) {
  std::vector<std::string> out;
  for (const ModEntry& m : mods) out.push_back(m.zipFile);
  return out;
}

// Every record gets the same install time and exactly one installed path. The tests rely on both:
// an installed entry must show one path, and the half second must come out as ".500" in the JSON.
InstalledRecord record(std::string id, std::string name, std::string zip_file) {
  return {std::move(id),
          std::move(name),
          std::move(zip_file),
          *parse_rfc3339("2024-05-01T12:30:00.5Z"),
          {"BepInEx/plugins/X/x.dll"},
          "BepInEx/plugins/X"};
}

// ---- listing ----

TEST_F(LibraryTest, ListingCreatesTheFolderAndFiltersAndSortsByBytes) {
  // The fixture's folder is taken away first, so an empty answer here also proves that the listing
  // makes the folder instead of failing on it.
  fs::remove_all(library);
  auto empty = list_mods(app);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(library));

  // Each name tests one rule. Capitals sort before small letters, and "a.zip" before "a0.zip"
  // because '.' (0x2E) is below '0' (0x30). ".zip" is a name without an extension to
  // std::filesystem, "mod.zip.bak" has another one, and "sub/inner.zip" lies one level too deep,
  // so none of these may be listed.
  for (const char* name : {"alpha.zip", "Zeta.zip", "a0.zip", "a.zip", "Mod.ZIP", "pack.beta.Zip",
                           ".zip", "mod.zip.bak", "mod", "sub/inner.zip"})
    write_file(library / name, std::string(7, 'z'));
  // A folder named as a zip is listed too; refusing it is left to the commands that need its
  // bytes.
  fs::create_directories(library / "extra.zip");
  auto mods = list_mods(app);
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ(zip_files(*mods),
            (std::vector<std::string>{"Mod.ZIP", "Zeta.zip", "a.zip", "a0.zip", "alpha.zip",
                                      "extra.zip", "pack.beta.Zip"}));
  // The last entry in byte order is the one with the mixed-case extension. From the stem
  // "pack.beta" the id turns the dot into a hyphen, while the name keeps the dot and only gains a
  // capital.
  const ModEntry& pack = mods->back();
  EXPECT_EQ(pack.id, "pack-beta");
  EXPECT_EQ(pack.name, "Pack.beta");
  EXPECT_EQ(pack.sizeBytes, 7u);
  EXPECT_EQ(pack.zipPath, (library / "pack.beta.Zip").string());
  EXPECT_FALSE(pack.installed);
}

TEST_F(LibraryTest, RegistryMatchesByIdOrFileName) {
  // "My Mod.zip" and "my-mod.zip" both give the id "my-mod", and "___.zip" gives an empty id and
  // an empty name, which must still be listed and not matched with any record.
  for (const char* name : {"My Mod.zip", "my-mod.zip", "cool_mod-beta.zip", "other.zip", "___.zip"})
    write_file(library / name, "z");
  // The first record matches by id although its file name fits nothing here. The second matches
  // "other.zip" by file name only. The third has the id "other" but comes later, so it must lose
  // to the second: the order of the records decides, not the kind of match.
  ASSERT_TRUE(save_registry(app, Registry{{
                                     record("my-mod", "Recorded Mine", "elsewhere.zip"),
                                     record("renamed", "By File Name", "other.zip"),
                                     record("other", "Later Record", "x.zip"),
                                 }}));
  auto mods = list_mods(app);
  ASSERT_TRUE(mods) << mods.error();
  // The rows stand in the listing's byte order ('M', '_', 'c', 'm', 'o'), since they are compared
  // with the entries by index.
  struct Row {
    std::string zip, id, name;
    bool installed;
  } rows[] = {
      {"My Mod.zip", "my-mod", "Recorded Mine", true},
      {"___.zip", "", "", false},
      {"cool_mod-beta.zip", "cool-mod-beta", "Cool Mod Beta", false},
      {"my-mod.zip", "my-mod", "Recorded Mine", true},
      {"other.zip", "other", "By File Name", true},  // the earlier record wins
  };
  // Ends the test on a different count, because the loop indexes `rows` by the size of the
  // listing.
  ASSERT_EQ(mods->size(), std::size(rows));
  for (std::size_t i = 0; i < mods->size(); ++i) {
    const ModEntry& m = (*mods)[i];
    EXPECT_EQ(m.zipFile, rows[i].zip);
    EXPECT_EQ(m.id, rows[i].id) << m.zipFile;
    EXPECT_EQ(m.name, rows[i].name) << m.zipFile;
    EXPECT_EQ(m.installed, rows[i].installed) << m.zipFile;
    // The install time and the paths come from the record, so they are present exactly when a
    // record matched.
    EXPECT_EQ(m.installedAt.has_value(), rows[i].installed) << m.zipFile;
    EXPECT_EQ(m.installedPaths.size(), rows[i].installed ? 1u : 0u) << m.zipFile;
  }
  // Two entries share this id, and the first in byte order is the one found. The two lookups after
  // it show that neither key is normalised: a display name or another letter case finds nothing.
  EXPECT_EQ(find_mod_by_id(*mods, "my-mod")->zipFile, "My Mod.zip");
  EXPECT_EQ(find_mod_by_zip_file(*mods, "my-mod.zip")->id, "my-mod");
  EXPECT_FALSE(find_mod_by_id(*mods, "My Mod"));
  EXPECT_FALSE(find_mod_by_zip_file(*mods, "MY-MOD.zip"));
  // Pins the order of the fields, the explicit nulls for absent values and the three-digit
  // fraction of the time. The path is pasted in unescaped, so the temporary folder's path must
  // hold nothing that JSON would escape.
  EXPECT_EQ(
      json::write((*mods)[0], json::Style::Compact),
      R"({"id":"my-mod","name":"Recorded Mine","zipFile":"My Mod.zip","zipPath":")" +
          (library / "My Mod.zip").string() +
          R"(","sizeBytes":1,"installed":true,"installedAt":"2024-05-01T12:30:00.500Z",)"
          R"("installedPaths":["BepInEx/plugins/X/x.dll"],"catalogId":null,"catalogName":null,)"
          R"("catalogVersion":null,"catalogUpdateAvailable":false,"nexusLinked":false,)"
          R"("nexusModId":null,"nexusUrl":null,"nexusName":null,"nexusVersion":null,)"
          R"("nexusUpdateAvailable":false})");
}

TEST_F(LibraryTest, ListingFailsWithTheRegistrysText) {
  // Well-formed JSON that lacks the one needed field: the listing must pass on the registry's own
  // text with nothing put before it.
  write_file(data / "registry.json", "{}");
  auto mods = list_mods(app);
  ASSERT_FALSE(mods);
  EXPECT_EQ(mods.error(), "missing field `mods` at line 1 column 2");
}

// Anything but a regular file in place of a data file, itself or at the end
// of a link, is refused at once with one text, naming the file, and left
// where it is.
TEST_F(LibraryTest, DataFilesThatAreNotFilesAreRefusedAtOnce) {
  const fs::path kept = tmp / "kept";
  fs::create_directories(kept / "folder");
  // The socket has to exist as a file for the link to lead to it, and binding can fail, for
  // instance on a path too long for a socket address, so it is checked before the cases use it.
  testing_support::BoundSocket socket(kept / "socket");
  ASSERT_TRUE(socket.bound());
  const struct {
    const char* name;
    fs::path target;  // what the link holds; empty: a pipe itself
  } kinds[] = {
      {"a pipe", ""},
      {"a link to a device", "/dev/zero"},
      {"a link to a socket", kept / "socket"},
      {"a link to a folder", kept / "folder"},
  };
  for (const char* name : {"settings.json", "registry.json", "nexus_links.json"}) {
    const fs::path file = data / name;
    std::error_code ec;
    // The bytes are kept so that each file is back before the next one is broken. Otherwise the
    // file read first would go on answering for the later ones. An absent file counts as empty and
    // is left absent.
    const std::string held = fs::is_regular_file(file) ? read_file(file) : std::string();
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(name) + " as " + kind.name);
      // The error code form is used because there may be nothing to remove in the first round.
      fs::remove(file, ec);
      if (kind.target.empty())
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      else
        fs::create_symlink(kind.target, file);
      auto mods = list_mods(app);
      ASSERT_FALSE(mods);
      // The text names the data file's own path, not the place a link leads to.
      EXPECT_EQ(mods.error(), "'" + file.string() + "' is not a regular file");
      // symlink_status looks at the link itself, so this fails if the refused entry was replaced
      // by a file or followed.
      EXPECT_EQ(fs::symlink_status(file).type(),
                kind.target.empty() ? fs::file_type::fifo : fs::file_type::symlink);
    }
    fs::remove(file, ec);
    if (!held.empty()) write_file(file, held);
  }
  EXPECT_TRUE(list_mods(app)) << "all files back";
}

// A stored path can carry spaces around it. U+3000 is a space outside ASCII, so trimming only
// ASCII spaces would leave it as a folder name instead of falling back to the default folder.
TEST_F(LibraryTest, LibraryPathIsTrimmedOrDefault) {
  struct Case {
    std::string stored;
    fs::path expected;
  } cases[] = {
      {"  /srv/mods \t", "/srv/mods"},
      {" \u3000 ", library},
      {"", library},
  };
  for (const auto& c : cases) {
    auto s = get_settings(app);
    s->libraryPath = c.stored;
    ASSERT_TRUE(save_settings(app, *s));
    EXPECT_EQ(get_library_path(app).value(), c.expected) << c.stored;
  }
}

// The catalogue annotation (from the cached catalogue) and the Nexus links.
TEST_F(LibraryTest, EntriesThatAreNotFilesNeverHoldACommand) {
  // A pipe with no writer, a link to an endless device and a folder, all
  // named as zips, beside a real one; a catalogue is cached, so the listing
  // hashes every entry it can.
  put_zip("Real.zip", entries({"Real.dll"}));
  ASSERT_EQ(::mkfifo((library / "X.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", library / "Zero.zip");
  fs::create_directory(library / "Dir.zip");
  catalog::reset_catalog_cache();
  catalog::clear_digest_memo();
  // The one catalogue mod can match nothing: no zip here has the id "other", and "00" is too short
  // to be a SHA-256 digest. So any catalogId in the listing would be an error.
  catalog::CatalogFile cached;
  cached.mods.push_back({});
  cached.mods[0].id = "other";
  cached.mods[0].sha256 = "00";
  catalog::store_cached_catalog(cached);

  auto mods = list_mods(app);
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ(zip_files(*mods),
            (std::vector<std::string>{"Dir.zip", "Real.zip", "X.zip", "Zero.zip"}));
  for (const ModEntry& m : *mods) EXPECT_FALSE(m.catalogId) << m.zipFile;

  const std::string not_regular(platform::kNotRegularFileText);
  // The ids are the small-letter stems of the four names. Only the regular file may install; the
  // other three must come back with a refusal rather than block on the pipe or read the device
  // without end.
  struct Case {
    std::string id;
    bool refused;
  } cases[] = {{"x", true}, {"zero", true}, {"dir", true}, {"real", false}};
  for (const auto& c : cases) {
    auto installed = install_mod(app, c.id);
    EXPECT_EQ(!installed, c.refused) << c.id << ": " << (installed ? "" : installed.error());
  }
  // Asked a second time to look at the text. It is searched for, not compared whole, so the
  // install command may put words of its own around it.
  auto fifo = install_mod(app, "x");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find(not_regular), std::string::npos) << fifo.error();
  // Only the end of the path is checked, which leaves open in which folder below the plugins the
  // installer put the file.
  auto files = tree(plugins);
  EXPECT_TRUE(
      std::ranges::any_of(files, [](const std::string& f) { return f.ends_with("/Real.dll"); }));
  // Leaves no catalogue behind for the tests that run after this one.
  catalog::reset_catalog_cache();
}

TEST_F(LibraryTest, CatalogueAndNexusAnnotation) {
  // Each zip has bytes of its own, and a.zip has a twin outside the library. The catalogue's
  // digest is taken from the twin, so the library's own a.zip is not hashed before the listing's
  // reads are counted.
  write_file(library / "a.zip", "bytes of a");
  write_file(library / "b.zip", "bytes of b");
  write_file(library / "___.zip", "bytes of nothing");
  write_file(library / "d.zip", "bytes of d");
  fs::path a_copy = tmp / "a-copy";
  write_file(a_copy, "bytes of a");
  catalog::reset_catalog_cache();
  catalog::clear_digest_memo();
  // The zips were written a moment ago. With a settle time of zero the memo can answer for files
  // this new, which the second listing below depends on.
  catalog::set_digest_memo_settle_time(std::chrono::nanoseconds(0));
  auto catalog_mod = [](std::string id, std::string name, std::string version, std::string sha256) {
    catalog::CatalogMod m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.latestVersion = std::move(version);
    m.sha256 = std::move(sha256);
    return m;
  };
  // The mod "a" carries the true digest of a.zip, so it matches with no update to offer. The mod
  // with the empty id matches "___.zip", whose id is empty as well, and its digest "00" differs
  // from the file's, so that entry shows an update.
  catalog::CatalogFile cached;
  cached.mods = {catalog_mod("a", "Cat A", "2.0", catalog::sha256_file(a_copy).value()),
                 catalog_mod("", "Nameless", "1", "00")};
  catalog::store_cached_catalog(cached);
  auto link = [](std::uint64_t id, std::string name, std::string tracked, std::string remote,
                 bool update) {
    nexus::NexusLink l;
    l.nexusModId = id;
    l.nexusName = std::move(name);
    l.trackedVersion = std::move(tracked);
    l.remoteVersion = std::move(remote);
    l.updateAvailable = update;
    return l;
  };
  // One link for each outcome: "a" must be passed over for the catalogue, "b" has only a tracked
  // version, the empty id has both versions, and "d" has neither.
  nexus::NexusLinksFile links;
  links.links["a"] = link(1, "Not applied", "", "", false);
  links.links["b"] = link(22, "Nexus B", "1.0", "", true);
  links.links[""] = link(3, "Empty id", "0.9", "1.1", false);
  links.links["d"] = link(4, "No versions", "", "", false);
  ASSERT_TRUE(nexus::save_nexus_links(app, links));

  // The counter only tells a running total, so the listing's share is the difference from the
  // value taken here.
  std::uint64_t reads = catalog::digest_files_read();
  auto mods = list_mods(app);
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ(catalog::digest_files_read() - reads, 4u);  // each zip once
  ASSERT_EQ(zip_files(*mods), (std::vector<std::string>{"___.zip", "a.zip", "b.zip", "d.zip"}));
  const ModEntry &nameless = (*mods)[0], &a = (*mods)[1], &b = (*mods)[2], &d = (*mods)[3];
  EXPECT_EQ(a.catalogId, "a");
  EXPECT_EQ(a.catalogName, "Cat A");
  EXPECT_EQ(a.catalogVersion, "2.0");
  EXPECT_FALSE(a.catalogUpdateAvailable);
  EXPECT_FALSE(a.nexusLinked);  // a catalogue mod never carries Nexus fields
  EXPECT_FALSE(a.nexusModId);
  // The id is present but empty, which is not the same as the missing id of b.zip below. The Nexus
  // rule looks at the text, so this entry keeps its link.
  EXPECT_EQ(nameless.catalogId, "");
  EXPECT_TRUE(nameless.catalogUpdateAvailable);
  EXPECT_TRUE(nameless.nexusLinked);  // an empty catalogue id does not count
  // With both versions known the remote one is shown: "1.1", not the tracked "0.9". For b.zip the
  // remote version is empty, so the tracked "1.0" is shown instead.
  EXPECT_EQ(nameless.nexusVersion, "1.1");
  EXPECT_FALSE(b.catalogId);
  EXPECT_TRUE(b.nexusLinked);
  EXPECT_EQ(b.nexusModId, 22u);
  EXPECT_EQ(b.nexusUrl, "https://www.nexusmods.com/quillmarsh/mods/22");
  EXPECT_EQ(b.nexusName, "Nexus B");
  EXPECT_EQ(b.nexusVersion, "1.0");
  EXPECT_TRUE(b.nexusUpdateAvailable);
  // With neither version the field holds an empty text, not null, because the mod is still linked.
  EXPECT_EQ(d.nexusVersion, "");

  reads = catalog::digest_files_read();
  EXPECT_EQ(list_mods(app), mods);  // the same answer, and no zip read again
  EXPECT_EQ(catalog::digest_files_read(), reads);

  // This mod was never installed, so the zip goes without an uninstall, and its link must go with
  // it.
  ASSERT_TRUE(remove_mod(app, "b"));
  EXPECT_FALSE(nexus::load_nexus_links(app)->links.contains("b"));
  catalog::reset_catalog_cache();

  // A number where a map belongs. The error is compared only from its start (rfind at position 0),
  // which leaves the line and column after it open.
  write_file(data / "nexus_links.json", "{\"links\": 5}");
  auto broken = list_mods(app);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Invalid nexus_links.json: invalid type: integer `5`", 0), 0u)
      << broken.error();
}

// ---- import ----

TEST_F(LibraryTest, ImportRefusals) {
  fs::path picked = tmp / "picked";
  put_zip(picked / "Mod.zip", entries({"Mod/Mod.dll"}));
  put_zip(picked / "noext", entries({"a"}));
  put_zip(picked / ".zip", entries({"a"}));
  // The name is split into two literals because a hex escape takes every hex digit that follows:
  // in one literal the "bad" would be read as part of "\xFF".
  put_zip(picked /
              "\xFF"
              "bad.zip",
          entries({"a"}));
  fs::create_directories(picked / "pack.zip");
  // Two kinds of clash are prepared. "Taken.zip" has the same name on both sides, while "My
  // Mod.zip" and "my-mod.zip" have different names and the same id.
  put_zip("Taken.zip", entries({"a"}));
  put_zip(picked / "Taken.zip", entries({"b"}));
  put_zip("my-mod.zip", entries({"a"}));
  put_zip(picked / "My Mod.zip", entries({"b"}));
  // The cases also pin the order of the checks: the folder "pack.zip" is refused as not a file
  // although its extension fits. The path with a space in front fails because it is used as given,
  // and a zip picked from the library itself is refused because its own name is taken.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {picked / "missing.zip", "Selected path is not a file"},
      {picked / "pack.zip", "Selected path is not a file"},
      {" " + (picked / "Mod.zip").string(), "Selected path is not a file"},
      {picked / "noext", "Only .zip mod archives are supported"},
      {picked / ".zip", "Only .zip mod archives are supported"},
      {picked / "\xFF"
                "bad.zip",
       "Invalid file name"},
      {picked / "Taken.zip", "A mod named 'Taken.zip' is already in the library"},
      {library / "Taken.zip", "A mod named 'Taken.zip' is already in the library"},
      {picked / "My Mod.zip", "A mod with the id 'my-mod' is already in the library: 'my-mod.zip'"},
  };
  // The tree holds names only, so the bytes of "Taken.zip" are compared separately at the end.
  auto before = tree(library);
  for (const auto& c : cases) {
    auto imported = import_mod(app, c.path.string());
    ASSERT_FALSE(imported) << c.path;
    EXPECT_EQ(imported.error(), c.error) << c.path;
  }
  EXPECT_EQ(tree(library), before);
  EXPECT_EQ(read_file(library / "Taken.zip"), zip::testing::build_zip(entries({"a"})));
}

// The listing after the copy answers for it: a registry or links file that
// cannot be read is the answer, and the copy stays in the library.
TEST_F(LibraryTest, ImportCopiesFirstThenAnswersTheListing) {
  fs::path picked = put_zip(tmp / "picked" / "Mod.zip", entries({"Mod/Mod.dll"}));
  // Both files break the listing and not the copying, and each text must arrive as the loader
  // wrote it.
  struct Case {
    fs::path file;
    std::string text, error;
  } cases[] = {
      {data / "registry.json", "{}", "missing field `mods` at line 1 column 2"},
      {data / "nexus_links.json", "{\"links\":null}",
       "Invalid nexus_links.json: invalid type: null, expected a map at line 1 column 13"},
  };
  for (const Case& c : cases) {
    // The copy of the round before is still in the library, and its name would get the import
    // refused before it reached the listing.
    fs::remove(library / "Mod.zip");
    const std::string kept = fs::exists(c.file) ? read_file(c.file) : std::string();
    write_file(c.file, c.text);
    EXPECT_EQ(import_mod(app, picked.string()).error(), c.error) << c.file;
    EXPECT_EQ(read_file(library / "Mod.zip"), read_file(picked)) << c.file;
    // The registry is read before the links, so a registry left broken would answer in the next
    // round too.
    if (kept.empty())
      fs::remove(c.file);
    else
      write_file(c.file, kept);
  }
}

TEST_F(LibraryTest, ImportCopiesUnderTheSameName) {
  // The capitals of the extension must survive the copy, while the id made from the name is in
  // small letters.
  fs::path source = put_zip(tmp / "picked" / "Mod.ZIP", entries({"Mod/Mod.dll"}));
  fs::remove_all(library);  // created on the way
  auto imported = import_mod(app, source.string());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->zipFile, "Mod.ZIP");
  EXPECT_EQ(imported->id, "mod");
  EXPECT_EQ(imported->name, "Mod");
  EXPECT_FALSE(imported->installed);
  EXPECT_EQ(imported->sizeBytes, fs::file_size(source));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(read_file(library / "Mod.ZIP"), read_file(source));
  EXPECT_EQ(tree(library), std::vector<std::string>{"Mod.ZIP"});  // no temporary file left
  // Importing only adds a file; a record appears when the mod is installed.
  EXPECT_TRUE(registry().mods.empty());
}

// The copy into the library: complete before it has its name, and never over
// an existing file.
TEST_F(LibraryTest, DurableCopyNeverReplacesOrLeavesAPart) {
  // The source is 3 << 20 = 3,145,728 bytes, so the comparisons below would show a copy that
  // stopped part-way.
  fs::path dir = tmp / "dest";
  write_file(tmp / "src.bin", std::string(3 << 20, 'n'));
  write_file(dir / "taken.zip", "old");
  // The last argument says whether an existing file may be replaced. With false the old bytes must
  // stay; the same call with true further down overwrites them.
  auto refused = platform::copy_file_durable(tmp / "src.bin", dir / "taken.zip", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "taken.zip"), "old");

  // Here the source is at fault, not the target. The tree must then hold neither "new.zip" nor a
  // temporary file.
  fs::create_directories(tmp / "a-folder");
  auto failed = platform::copy_file_durable(tmp / "a-folder", dir / "new.zip", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(tree(dir), std::vector<std::string>{"taken.zip"});

  ASSERT_TRUE(platform::copy_file_durable(tmp / "src.bin", dir / "new.zip", false));
  ASSERT_TRUE(platform::copy_file_durable(tmp / "src.bin", dir / "taken.zip", true));
  EXPECT_EQ(read_file(dir / "new.zip"), read_file(tmp / "src.bin"));
  EXPECT_EQ(read_file(dir / "taken.zip"), read_file(tmp / "src.bin"));
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"new.zip", "taken.zip"}));

  // Renaming without replacing is checked by itself: a taken name is refused with the same error
  // as the copy, and a free one is taken.
  write_file(dir / "moved", "m");
  auto clash = platform::rename_no_replace(dir / "moved", dir / "new.zip");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "File exists (os error 17)");
  ASSERT_TRUE(platform::rename_no_replace(dir / "moved", dir / "free"));
  EXPECT_EQ(read_file(dir / "free"), "m");
}

// ---- remove ----

TEST_F(LibraryTest, RemoveDeletesTheFirstZipOfTheId) {
  // Both zips have the id "my-mod", and 'M' sorts before 'm'. So the first call takes "My
  // Mod.zip", the second "my-mod.zip", and the third finds nothing.
  put_zip("My Mod.zip", entries({"a"}));
  put_zip("my-mod.zip", entries({"b"}));
  ASSERT_TRUE(remove_mod(app, "my-mod"));
  EXPECT_EQ(tree(library), std::vector<std::string>{"my-mod.zip"});
  ASSERT_TRUE(remove_mod(app, "my-mod"));
  EXPECT_TRUE(tree(library).empty());
  auto missing = remove_mod(app, "my-mod");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Mod 'my-mod' not found");
}

// The entry counts as installed because a record names its file, but that record's id is
// "renamed". Uninstalling by the entry's id "other" therefore finds no record, and this refusal
// must end the command before the zip is deleted.
TEST_F(LibraryTest, RemoveOfAModInstalledOnlyByFileNameKeepsTheZip) {
  put_zip("other.zip", entries({"a"}));
  ASSERT_TRUE(save_registry(app, Registry{{record("renamed", "R", "other.zip")}}));
  auto removed = remove_mod(app, "other");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Mod 'other' is not installed");
  EXPECT_TRUE(fs::exists(library / "other.zip"));
}

TEST_F(LibraryTest, RemoveWhileTheGameRuns) {
  put_zip("idle.zip", entries({"Idle/a.dll"}));
  put_zip("busy.zip", entries({"Busy/b.dll"}));
  ASSERT_TRUE(install_mod(app, "busy"));
  RunningGame running(tmp / "running");
  ASSERT_TRUE(remove_mod(app, "idle"));  // not installed: no running check
  // The refusal comes from the uninstall step. As that runs before the deletion, both the zip and
  // the installed file must still be there.
  auto refused = remove_mod(app, "busy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kGameRunningText);
  EXPECT_TRUE(fs::exists(library / "busy.zip"));
  EXPECT_TRUE(fs::exists(plugins / "Busy" / "b.dll"));
}

// An installed mod leaves traces in three places, the library, the plugins folder and the
// registry, and all three must be cleared.
TEST_F(LibraryTest, RemoveUninstallsFirst) {
  put_zip("busy.zip", entries({"Busy/b.dll"}));
  ASSERT_TRUE(install_mod(app, "busy"));
  ASSERT_TRUE(remove_mod(app, "busy"));
  EXPECT_FALSE(fs::exists(library / "busy.zip"));
  EXPECT_FALSE(fs::exists(plugins / "Busy"));
  EXPECT_TRUE(registry().mods.empty());
}

// ---- set_library_path ----

TEST_F(LibraryTest, LibraryFolderTargets) {
  // The cases run one after another on the same settings, so each starts from the folder the one
  // before left. The default folder given by its full path is stored as blank. The fourth case
  // moves to "lib2" and stores it trimmed; the fifth names that folder again with a slash, which
  // is stored as given.
  struct Case {
    std::string path;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {library.string(), ""},
      {"  " + (tmp / "lib2").string() + " ", (tmp / "lib2").string()},
      {(tmp / "lib2").string() + "/", (tmp / "lib2").string() + "/"},  // the current one: no move
  };
  for (const auto& c : cases) {
    auto saved = set_library_path(app, c.path, true);
    ASSERT_TRUE(saved) << c.path << ": " << saved.error();
    EXPECT_EQ(saved->libraryPath, c.stored);
    // The command saves the whole settings, so the fields it does not deal with are checked to
    // have survived.
    EXPECT_EQ(saved->gamePath, game.string());
    EXPECT_EQ(saved->catalogUrl, kDefaultCatalogUrl);
    EXPECT_EQ(get_settings(app)->libraryPath, c.stored);
  }
}

// A relative folder would be found again only from the same working folder:
// refused before anything is made or moved.
TEST_F(LibraryTest, RelativeLibraryFoldersAreRefused) {
  put_zip("a.zip", entries({"a"}));
  // A relative path would be made in the working folder, outside the fixture's folders. The name
  // is chosen so that it is unlikely to exist there already, or the check below would prove
  // nothing.
  const std::string unique =
      "qmm-rel-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  for (std::string path : {unique + "/lib", "./" + unique, " " + unique + " "}) {
    auto refused = set_library_path(app, path, true);
    ASSERT_FALSE(refused) << path;
    // The message quotes the path without the spaces around it, as the command understood it.
    EXPECT_EQ(refused.error(), "The library folder must be a full path; '" +
                                   std::string(text::trim_unicode_space(path)) + "' is not one.");
    EXPECT_FALSE(fs::exists(unique)) << path;
    EXPECT_EQ(tree(library), std::vector<std::string>{"a.zip"});
    EXPECT_EQ(get_settings(app)->libraryPath, "");
  }
}

TEST_F(LibraryTest, NestedLibraryFoldersAreRefused) {
  put_zip("a.zip", entries({"a"}));
  // One target lies two levels inside the current library and the other is its parent, so both
  // directions are covered.
  for (fs::path target : {library / "sub" / "deeper", library.parent_path()}) {
    auto refused = set_library_path(app, target.string(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The new library folder cannot be inside the current one, or the other way around.");
    // The refusal comes after the target was created, so "sub/deeper" exists although the settings
    // still name the old folder.
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::exists(library / "a.zip"));
    EXPECT_EQ(get_settings(app)->libraryPath, "");
  }
}

// Only the folder's own zips move. The text file and the zip in the subfolder stay, and so does
// "c.zip", whose name is already taken by different bytes in the target.
TEST_F(LibraryTest, MoveTakesZipsOnlyAndKeepsCollisions) {
  put_zip("a.ZIP", entries({"a"}));
  put_zip("b.zip", entries({"b"}));
  put_zip("c.zip", entries({"c"}));
  write_file(library / "readme.txt", "r");
  write_file(library / "keep" / "x.zip", "x");
  fs::path target = tmp / "new";
  write_file(target / "c.zip", "a different file");
  auto saved = set_library_path(app, target.string(), true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(tree(library),
            (std::vector<std::string>{"c.zip", "keep/", "keep/x.zip", "readme.txt"}));
  EXPECT_EQ(tree(target), (std::vector<std::string>{"a.ZIP", "b.zip", "c.zip"}));
  EXPECT_EQ(read_file(target / "c.zip"), "a different file");
  EXPECT_EQ(read_file(target / "b.zip"), zip::testing::build_zip(entries({"b"})));
  EXPECT_EQ(get_library_path(app).value(), target);
  EXPECT_FALSE(fs::exists(data / "library.move"));  // noted only while under way
}

TEST_F(LibraryTest, MoveWithoutFilesOrFromAMissingFolder) {
  put_zip("a.zip", entries({"a"}));
  ASSERT_TRUE(set_library_path(app, (tmp / "one").string(), false));
  EXPECT_TRUE(fs::exists(library / "a.zip"));
  EXPECT_TRUE(tree(tmp / "one").empty());
  // Now the current library folder itself is gone. With nothing to move, the change must still
  // succeed, or the player could not get away from a folder that was deleted.
  fs::remove_all(tmp / "one");
  auto saved = set_library_path(app, (tmp / "two").string(), true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->libraryPath, (tmp / "two").string());
}

TEST_F(LibraryTest, FailedMoveLeavesTheSettings) {
  put_zip("a.zip", entries({"a"}));
  fs::create_directories(library / "b.zip");  // listed as a zip, cannot be copied
  fs::path target = tmp / "new";
  auto failed = set_library_path(app, target.string(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to copy " + (library / "b.zip").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(get_settings(app)->libraryPath, "");
  // Nothing is assumed about which entry is tried first: a.zip may or may not have moved before
  // b.zip failed. It has to be in exactly one of the two folders, and nothing else may lie in the
  // target.
  for (const std::string& name : tree(target)) EXPECT_EQ(name, "a.zip");  // no partial copy
  EXPECT_TRUE(fs::exists(library / "a.zip") != fs::exists(target / "a.zip"));
  // A move that fails on its own removes its note; only one that is killed leaves it.
  EXPECT_FALSE(fs::exists(data / "library.move"));

  // Settings that cannot be read end the command with the parser's text, as there is then no
  // current folder to move from.
  write_file(data / "settings.json", "{");
  auto broken = set_library_path(app, target.string(), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "EOF while parsing an object at line 1 column 1");
}

// A pipe or a device named as a zip stops the move before any zip moves:
// copying it would hang or fill the disk. So does a name that is not UTF-8,
// which the move's note could not give back.
TEST_F(LibraryTest, MoveStopsAtPipesAndDevicesBeforeMovingAnything) {
  const std::string a_zip = read_file(put_zip("a.zip", entries({"a"})));
  const std::string c_zip = read_file(put_zip("c.zip", entries({"c"})));
  fs::path target = tmp / "new";
  // `make` returns nothing because ASSERT_EQ needs a void function. A failed assertion in it
  // leaves only the lambda, not the test.
  struct Case {
    std::string what, name;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"a pipe", "b.zip", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Not a regular file"},
      {"a link to a device", "b.zip", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Not a regular file"},
      {"a name that is not UTF-8", "b\xff.zip", [](const fs::path& p) { write_file(p, "zip"); },
       "Invalid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path odd = library / c.name;
    c.make(odd);
    auto moved = set_library_path(app, target.string(), true);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Failed to copy " + platform::path_text(odd) + ": " + c.error);
    EXPECT_EQ(read_file(library / "a.zip"), a_zip);
    EXPECT_EQ(read_file(library / "c.zip"), c_zip);
    // symlink_status keeps the check on the entry itself, so the link to the device is not
    // followed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(odd)));
    // The target folder has been made by then but must be empty: every zip is checked before the
    // first is copied.
    EXPECT_TRUE(tree(target).empty());
    EXPECT_EQ(get_settings(app)->libraryPath, "");
    EXPECT_FALSE(fs::exists(data / "library.move"));
    // The odd entry must go, or it would stop the next case with its own error.
    fs::remove(odd);
  }
}

// A move killed part-way left library.move naming its folders. Taking it
// back clears, from each folder that the note names by its canonical path,
// the temporary files of processes that no longer run, and nothing else; a
// folder named any other way (a relative path, "..", a link on the way, a
// file, a folder not there) keeps them, as do both folders of a note that
// cannot be read. The note goes either way; something else at its place is
// kept and named, and nothing is cleared.
TEST_F(LibraryTest, AnInterruptedMoveIsTakenBackFromItsNote) {
  // The take-back accepts only canonical paths. The temporary folder may itself lie behind a link,
  // so the plain path might be refused for a reason the test does not mean.
  const fs::path old_dir = fs::canonical(library);
  const fs::path new_dir = tmp / "new";
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "sub");
  fs::create_directory_symlink(outside, tmp / "link");
  const std::string own = std::to_string(::getpid());  // counts as gone: this process writes none
  const std::string stale = "a.zip.qmm-tmp-" + own + "-7";
  const fs::path note = data / "library.move";
  // Every case starts from the same three folders, since the one before may have cleared some of
  // them. Each holds a temporary file to clear, a finished zip and a temporary file of a running
  // process.
  auto lay_out = [&] {
    for (const fs::path& dir : {old_dir, fs::path(new_dir), outside}) {
      write_file(dir / stale, "partial");
      write_file(dir / "a.zip", "a zip");
      write_file(dir / "b.zip.qmm-tmp-1-2", "another process's");  // pid 1 always runs
    }
  };
  auto left = [&](const fs::path& dir) { return fs::exists(dir / stale); };
  // These notes list no zips, so taking them back can only clear temporary files; the zips are
  // dealt with in the next test.
  auto note_of = [](const std::string& from, const std::string& to) {
    return R"({"from":)" + json::quote(from) + R"(,"to":)" + json::quote(to) + "}";
  };
  // Built from the canonical parent because fs::canonical needs an existing path, and "new" is
  // first made by lay_out.
  const std::string canonical_new = fs::canonical(tmp.path()).string() + "/new";
  const std::string canonical_outside = fs::canonical(tmp.path()).string() + "/outside";
  // The two folders of a note are judged one by one: when `from` climbs out with "..", the old
  // folder named by `to` is still cleared. A "/." step is accepted and a ".." step is not. The NUL
  // case would read as the new folder if the path were cut at the NUL, so it must clear nothing.
  // Notes that are not JSON or lack `to` clear neither folder.
  struct Case {
    std::string what, note;
    bool old_cleared, new_cleared;
  } cases[] = {
      {"both folders", note_of(old_dir.string(), canonical_new), true, true},
      {"with a trailing slash", note_of(old_dir.string() + "/", canonical_new + "/"), true, true},
      {"a relative path", note_of(old_dir.string(), "new"), true, false},
      {"climbing out", note_of(canonical_new + "/../outside", old_dir.string()), true, false},
      {"a \".\" step, and one with \"..\"",
       note_of(canonical_new + "/.", canonical_outside + "/./sub/.."), false, true},
      {"a link on the way", note_of((tmp / "link").string(), (tmp / "link" / "sub").string()),
       false, false},
      {"a file", note_of(canonical_outside + "/a.zip", old_dir.string()), true, false},
      {"a folder not there", note_of(canonical_new + "/gone", ""), false, false},
      {"a NUL", note_of(canonical_new + std::string(1, '\0') + "/../outside", ""), false, false},
      {"not JSON", "{", false, false},
      {"a field missing", R"({"from":)" + json::quote(old_dir.string()) + "}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out();
    write_file(note, c.note);
    ASSERT_TRUE(take_back_interrupted_library_move(app));
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(left(old_dir), !c.old_cleared);
    EXPECT_EQ(left(new_dir), !c.new_cleared);
    // In all these cases the outside folder is named only through "..", a link or a file in it, so
    // its temporary file must stay.
    EXPECT_TRUE(left(outside));
    for (const fs::path& dir : {old_dir, fs::path(new_dir), outside}) {
      EXPECT_EQ(read_file(dir / "a.zip"), "a zip");
      EXPECT_TRUE(fs::exists(dir / "b.zip.qmm-tmp-1-2"));
    }
  }

  // No note: nothing to do. Not a file: named, kept, nothing cleared.
  lay_out();
  EXPECT_TRUE(take_back_interrupted_library_move(app));
  // The link leads to a note that would be valid, which shows that the refusal is about the link
  // and not the content.
  write_file(tmp / "elsewhere.move", note_of(old_dir.string(), canonical_new));
  fs::create_symlink(tmp / "elsewhere.move", note);
  auto linked = take_back_interrupted_library_move(app);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), not_ours_text(note));
  fs::remove(note);
  fs::create_directories(note);
  EXPECT_EQ(take_back_interrupted_library_move(app).error(), not_ours_text(note));
  // Also covers the call without a note above, which must have cleared nothing either.
  EXPECT_TRUE(left(old_dir) && left(new_dir));
  // A move refuses to begin then: its own note would have no place.
  put_zip("m.zip", entries({"m"}));
  // The refusal must come before the first copy, so the zip and the settings are unchanged.
  EXPECT_EQ(set_library_path(app, (tmp / "third").string(), true).error(), not_ours_text(note));
  EXPECT_TRUE(fs::exists(library / "m.zip"));
  EXPECT_EQ(get_settings(app)->libraryPath, "");

  // A note left behind is dealt with by the next move, before its own.
  fs::remove(note);
  // This time the outside folder is named by its own canonical path, so its temporary file is
  // cleared, unlike in the cases above.
  write_file(note, note_of(canonical_new, canonical_outside));
  auto moved = set_library_path(app, (tmp / "third").string(), true);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(left(new_dir));
  EXPECT_FALSE(left(outside));
  // Covers two notes at once: the old one that was taken back and the one the new move wrote for
  // itself.
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(tmp / "third" / "m.zip"));
}

// A move cut short is taken back by what each folder holds under each name
// its note gives: a zip only in the new folder goes back, a second copy of
// the same bytes goes, and anything else (other bytes, a link, a folder, one
// file under both names, a name that leaves the folder) stays as it is. A
// move whose settings name the new folder already was complete: it stays.
TEST_F(LibraryTest, AnInterruptedMoveIsTakenBackByTheBytesItMoved) {
  const fs::path old_dir = fs::canonical(library);
  const fs::path new_dir = fs::canonical(tmp.path()) / "new";
  fs::create_directories(new_dir);
  write_file(tmp / "outside.zip", "outside");
  // What is at a path: "" for nothing, "link", "folder", or a file's bytes.
  auto lay = [&](const fs::path& path, const std::string& what) {
    // "hard link" ties the new name to the old folder's file, so the old folder has to be laid out
    // first, as the loop below does.
    if (what == "link")
      fs::create_symlink(tmp / "outside.zip", path);
    else if (what == "folder")
      fs::create_directories(path);
    else if (what == "hard link")
      fs::create_hard_link(old_dir / path.filename(), path);
    else if (!what.empty())
      write_file(path, what);
  };
  // Tells the kinds apart without following links. A hard link cannot be told from a file and
  // shows its bytes, which is why that case expects "G" on both sides.
  auto seen = [](const fs::path& path) -> std::string {
    auto type = fs::symlink_status(path).type();
    if (type == fs::file_type::not_found) return "";
    if (type == fs::file_type::symlink) return "link";
    if (type == fs::file_type::directory) return "folder";
    return read_file(path);
  };
  // The states a killed move can leave, and some it cannot. With "A" only in the new folder the
  // zip goes back; with "B" in both the new one is a second copy and goes. "theirs" differs from
  // "C", so both stay. In the last case the bytes are equal but there is just one file under two
  // names, and neither name may be removed.
  struct Case {
    std::string what, name, old_before, new_before, old_after, new_after;
  } cases[] = {
      {"moved", "a.zip", "", "A", "A", ""},
      {"copied, not removed yet", "b.zip", "B", "B", "B", ""},
      {"other bytes in the new folder", "c.zip", "C", "theirs", "C", "theirs"},
      {"not moved yet", "d.zip", "D", "", "D", ""},
      {"a link in the new folder", "e.zip", "", "link", "", "link"},
      {"a folder in the new folder", "f.zip", "", "folder", "", "folder"},
      {"one file under both names", "g.zip", "G", "hard link", "G", "G"},
  };
  // Names that leave the folder. From the new folder "../outside.zip" leads to a real file, which
  // would be taken away if the name were followed.
  std::string names = R"("../outside.zip","sub/x.zip")";
  // All names go into one note, so a single call must decide each of them by itself: a zip left in
  // place must not stop the ones after it.
  for (const Case& c : cases) {
    lay(old_dir / c.name, c.old_before);
    lay(new_dir / c.name, c.new_before);
    names += ",\"" + c.name + "\"";
  }
  auto note = [&](const std::string& zips) {
    return R"({"from":)" + json::quote(old_dir.string()) + R"(,"to":)" +
           json::quote(new_dir.string()) + R"(,"zips":[)" + zips + "]}";
  };
  write_file(data / "library.move", note(names));
  ASSERT_TRUE(take_back_interrupted_library_move(app));
  EXPECT_FALSE(fs::exists(data / "library.move"));
  for (const Case& c : cases) {
    EXPECT_EQ(seen(old_dir / c.name), c.old_after) << c.what;
    EXPECT_EQ(seen(new_dir / c.name), c.new_after) << c.what;
  }
  // This file is both the target of the link and the file behind "../outside.zip", so its bytes
  // show that neither way was followed.
  EXPECT_EQ(read_file(tmp / "outside.zip"), "outside");

  // Complete: the settings name the new folder.
  write_file(new_dir / "h.zip", "H");
  // The settings change first and the note is written after it. That is the state of a move killed
  // between saving the settings and removing its note.
  ASSERT_TRUE(set_library_path(app, new_dir.string(), false));
  write_file(data / "library.move", note(R"("h.zip")"));
  ASSERT_TRUE(take_back_interrupted_library_move(app));
  EXPECT_FALSE(fs::exists(data / "library.move"));
  // Without the look at the settings, "h.zip" would have gone back into a folder that is no longer
  // the library.
  EXPECT_EQ(read_file(new_dir / "h.zip"), "H");
  EXPECT_FALSE(fs::exists(old_dir / "h.zip"));
}

TEST(SamePath, CanonicalWhenBothExist) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "real" / "sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // Both exist, so the link and its target have one canonical form.
  EXPECT_TRUE(same_path(tmp / "real", tmp / "link"));
  EXPECT_TRUE(same_path(tmp / "real" / "sub" / "..", tmp / "real"));
  // Neither exists, so the paths are compared as given. std::filesystem sees an empty last
  // component in "x/" and its own comparison would call the two different, yet the final slash
  // must not count.
  EXPECT_TRUE(same_path(tmp / "gone" / "x", tmp / "gone//x/"));
  // Without a folder on disk to ask, letter case makes a difference.
  EXPECT_FALSE(same_path(tmp / "gone" / "x", tmp / "gone" / "X"));
  // When only one of the two exists there is no canonical pair either, and the plain paths differ.
  EXPECT_FALSE(same_path(tmp / "real", tmp / "gone"));
}

}  // namespace
}  // namespace manager::test
