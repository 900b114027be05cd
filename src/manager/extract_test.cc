/*
 * Builds small archives in memory, unpacks them into a game folder under a temporary root, and
 * compares the answer, the error text and the files on disk with exact expectations. Scratch holds
 * the root, the zip and the game folder; its extract writes the archive and runs the extraction,
 * and files_outside_zip then lists what is on disk, so a test can show both what was written and
 * what was not. The table tests make a new Scratch for each case, so no case sees the files of
 * another.
 */
#include "manager/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "common/result.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace manager {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using zip::testing::build_zip;
using zip::testing::WriterEntry;
namespace fs = std::filesystem;

// A temporary root holding the zip and the game folder, so a test can see
// that nothing was written beside the game folder.
struct Scratch {
  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir root;
  fs::path zip = root / "mod.zip";
  fs::path game = root / "game";
  // Only the game folder itself exists beforehand: BepInEx and whatever is below it must come from
  // the extraction or from the test.
  Scratch() { fs::create_directories(game); }

  Result<ExtractResult> extract(const std::vector<WriterEntry>& entries,
                                std::string_view id = "my-mod") {
    write_file(zip, build_zip(entries));
    return extract_mod_zip(zip, game, id);
  }
  // Every file under the root but the zip, relative to the root.
  std::vector<std::string> files_outside_zip() const {
    // Folders are left out, so one that was made and left empty does not show here;
    // HostileNamesStayInside asks for folders by name instead. A pipe is not a folder and is
    // listed.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root.path()))
      if (!e.is_directory() && e.path() != zip)
        out.push_back(fs::relative(e.path(), root.path()).generic_string());
    // Directory iteration has no fixed order, so the list is sorted before it can be compared with
    // an expected one.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Gives each entry data made from its own name, so files with different names differ in content.
std::vector<WriterEntry> named(std::initializer_list<const char*> names) {
  std::vector<WriterEntry> out;
  for (const char* n : names)
    out.push_back({.name = n, .data = std::string("data of ") + n, .method = 8});
  return out;
}

// Covers the choice of install root and the form of the listed paths. A lone "MyMod.dll" counts as
// its own top folder, giving "BepInEx/plugins/MyMod.dll/MyMod.dll", and a top folder called
// "plugins" in any letter case is dropped in favour of the slug. A leading "." stays in the listed
// path and keeps "A" from being taken as the top folder.
TEST(ExtractModZip, LayoutAndNaming) {
  struct Case {
    const char* what;
    std::vector<WriterEntry> entries;
    // Shows in the root only when the names in the zip give no folder; the cases with "x" expect a
    // root without it.
    std::string id;
    std::string root;
    // In the exact order of the answer, by bytes: "README.md" comes before "bepinex/Plugins/a.dll"
    // because 'R' (0x52) is below 'b' (0x62). Empty for "a/../b.dll", which succeeds but installs
    // nothing.
    std::vector<std::string> paths;
  } cases[] = {
      {"game-root",
       named({"BepInEx/plugins/A/A.dll", "BepInEx/config/A.cfg"}),
       "a",
       "game-root",
       {"BepInEx/config/A.cfg", "BepInEx/plugins/A/A.dll"}},
      {"game-root ignoring case",
       named({"bepinex/Plugins/a.dll", "README.md"}),
       "a",
       "game-root",
       {"README.md", "bepinex/Plugins/a.dll"}},
      {"one folder",
       named({"MyMod/MyMod.dll", "MyMod/lang/en.json"}),
       "x",
       "BepInEx/plugins/MyMod",
       {"BepInEx/plugins/MyMod/MyMod.dll", "BepInEx/plugins/MyMod/lang/en.json"}},
      {"loose files",
       named({"MyMod.dll", "README.md"}),
       "my-mod",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/MyMod.dll", "BepInEx/plugins/my-mod/README.md"}},
      {"single file",
       named({"MyMod.dll"}),
       "x",
       "BepInEx/plugins/MyMod.dll",
       {"BepInEx/plugins/MyMod.dll/MyMod.dll"}},
      {"plugins folder",
       named({"plugins/MyMod.dll", "plugins/MyMod.cfg"}),
       "my-mod",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/MyMod.cfg", "BepInEx/plugins/my-mod/MyMod.dll"}},
      {"Plugins with a folder",
       named({"Plugins/MyMod/MyMod.dll"}),
       "my-mod",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/MyMod/MyMod.dll"}},
      {"backslashes",
       named({"MyMod\\sub\\x.dll", "MyMod\\y.dll"}),
       "x",
       "BepInEx/plugins/MyMod",
       {"BepInEx/plugins/MyMod/sub/x.dll", "BepInEx/plugins/MyMod/y.dll"}},
      {"case-sensitive folders",
       named({"A/x.dll", "a/y.dll"}),
       "my-mod",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/A/x.dll", "BepInEx/plugins/my-mod/a/y.dll"}},
      {"dot-dot inside", named({"a/../b.dll"}), "x", "BepInEx/plugins/a", {}},
      {"leading dot",
       named({"./A/x.dll"}),
       "my-mod",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/./A/x.dll"}},
      {"same name twice",
       named({"M/a.dll", "M/a.dll"}),
       "x",
       "BepInEx/plugins/M",
       {"BepInEx/plugins/M/a.dll"}},
      {"empty id",
       named({"x.dll", "y.dll"}),
       "",
       "BepInEx/plugins/",
       {"BepInEx/plugins/x.dll", "BepInEx/plugins/y.dll"}},
      {"slug of id",
       named({"x.dll", "y.dll"}),
       "My Mod!",
       "BepInEx/plugins/my-mod",
       {"BepInEx/plugins/my-mod/x.dll", "BepInEx/plugins/my-mod/y.dll"}},
      {"directory entries skipped",
       named({"M/", "M/sub/", "M/a.dll"}),
       "x",
       "BepInEx/plugins/M",
       {"BepInEx/plugins/M/a.dll"}},
      {"BepInEx plugins in folder layout",
       named({"BepInEx/plugins/M/a.dll"}),
       "x",
       "game-root",
       {"BepInEx/plugins/M/a.dll"}},
  };
  for (const Case& c : cases) {
    Scratch s;
    auto result = s.extract(c.entries, c.id);
    // The answer is dereferenced below, so a failure must leave the test here; the cases after it
    // are then not run.
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result->installRoot, c.root) << c.what;
    EXPECT_EQ(result->installedPaths, c.paths) << c.what;
    // The answer alone could name a file that is not there, so each path is also looked up on
    // disk.
    for (const std::string& p : c.paths)
      EXPECT_TRUE(fs::is_regular_file(s.game / p)) << c.what << " " << p;
  }
}

TEST(ExtractModZip, ContentOverwritesAndLaterDuplicateWins) {
  Scratch s;
  // Longer than "second", so old bytes left behind the end of the new ones would make the
  // comparison fail.
  write_file(s.game / "BepInEx/plugins/M/a.dll",
             "the game's own file, much longer than the new one");
  std::string big(300000, 'z');
  // Three entries with three compression methods; the first two share a name, and the later one
  // must win.
  auto result = s.extract({{.name = "M/a.dll", .data = "first", .method = 8},
                           {.name = "M/a.dll", .data = "second", .method = 12},
                           {.name = "M/big.bin", .data = big, .method = 93}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(s.game / "BepInEx/plugins/M/a.dll"), "second");
  EXPECT_EQ(read_file(s.game / "BepInEx/plugins/M/big.bin"), big);
}

// Hundreds of files, small ones written by the extraction's threads and
// large ones as they are read, in many folders, with a name given twice:
// every file whole on the disk, the later of the two winning.
TEST(ExtractModZip, ManyFilesOfEverySizeAreAllWritten) {
  Scratch s;
  std::vector<WriterEntry> entries;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 600; ++i) {
    // Spreads the files over seven folders, part0 to part6; entry 10, for example, becomes
    // "M/part3/f10.txt".
    std::string name = "M/part" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    // Multiples of 97 are large: seven files of 70000 bytes or more, such as entry 97 with 70097
    // times 't' (97 % 26 = 19). The others stay small: entry 98 is "file 98" and 98 dots, 105
    // bytes.
    std::string data = i % 97 == 0 ? std::string(70000 + i, static_cast<char>('a' + i % 26))
                                   : "file " + std::to_string(i) + std::string(i % 300, '.');
    // Entry 450 takes the name of entry 1, so 600 entries give 599 different files and no
    // f450.txt.
    if (i == 450) {
      name = "M/part1/f1.txt";  // again, well after its first time
      data = "the later f1";
    }
    // Odd and even entries use different methods, and the large files fall on both: entry 0 is
    // even, entry 97 odd.
    entries.push_back(
        {.name = name, .data = data, .method = static_cast<std::uint16_t>(i % 2 ? 8 : 0)});
    // Drops the "M/" and puts the install root in its place. Assigning through the map lets the
    // later f1 replace the earlier one, as the extraction must.
    want["BepInEx/plugins/M/" + name.substr(2)] = data;
  }
  auto result = s.extract(entries);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> listed;
  // The map runs through its keys in byte order, which is also the order installedPaths promises,
  // so the two lists can be compared directly.
  for (const auto& [path, data] : want) {
    listed.push_back(path);
    EXPECT_EQ(read_file(s.game / path), data) << path;
  }
  EXPECT_EQ(result->installedPaths, listed);
  // An exact count: a temporary file left beside a target would raise it above 599.
  EXPECT_EQ(s.files_outside_zip().size(), want.size());

  // A small file that cannot be made (a folder is in its place) fails the
  // extraction with the file system's text, however late it is seen.
  Scratch blocked;
  // Entry 3 goes to part3 (3 % 7 = 3), so this folder stands at the target of the fourth entry,
  // with hundreds of entries after it.
  fs::create_directories(blocked.game / "BepInEx/plugins/M/part3/f3.txt");
  auto failed = blocked.extract(entries);
  ASSERT_FALSE(failed);
  // Only the text is compared, since which other files exist by now depends on the timing of the
  // threads.
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

TEST(ExtractModZip, HostileNamesStayInside) {
  std::string long_component(300, 'n');
  // 40 times 121 bytes make 4840, while each folder name stays below 255 bytes, so only the length
  // of the whole path can be refused.
  std::string long_path;
  for (int i = 0; i < 40; ++i) long_path += std::string(120, 'd') + "/";
  std::vector<const char*> hostile = {
      "../evil.dll",
      "..\\evil.dll",
      "a/../../evil.dll",
      "a\\..\\..\\evil.dll",
      "a/b/../../../evil.dll",
      "..",
      "/evil.dll",
      "\\evil.dll",
      "//server/share/evil.dll",
      "\\\\server\\share\\evil.dll",
      "C:evil.dll",
      "C:\\evil.dll",
      "c:/evil.dll",
      "BepInEx/../../evil.dll",
      "./../evil.dll",
  };
  // With the BepInEx entry the zip is laid out from the game folder, where a single ".." already
  // leads outside; from BepInEx/plugins/<folder> it takes four.
  for (bool game_root : {false, true}) {
    Scratch s;
    std::vector<WriterEntry> entries;
    if (game_root) entries.push_back({.name = "BepInEx/ok.dll", .data = "ok"});
    entries.push_back({.name = "Mod/ok.dll", .data = "ok"});
    for (const char* n : hostile) entries.push_back({.name = n, .data = "evil"});
    // The length is passed because a plain C string would end at the NUL. It counts 4 bytes for
    // "Mod/", 3 for "nul", 1 for the NUL and 18 for the rest.
    entries.push_back({.name = std::string("Mod/nul\0/../../../evil.dll", 26), .data = "evil"});
    // Comes last, after entries with good names, so an extraction that wrote as it went would
    // already have left files behind.
    entries.push_back({.name = "Mod/" + long_component, .data = "long"});
    auto result = s.extract(entries);
    // The 300-byte name is more than the file system takes: the extraction
    // fails before it writes anything.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File name too long (os error 36)");
    // rfind with position 0 matches only at the start, so this asks whether the path begins with
    // "game/". An empty list passes; the two checks below show that neither layout was begun.
    for (const std::string& f : s.files_outside_zip()) EXPECT_EQ(f.rfind("game/", 0), 0u) << f;
    EXPECT_FALSE(fs::exists(s.game / "Mod"));
    EXPECT_FALSE(fs::exists(s.game / "BepInEx"));
  }
  Scratch s;
  // A path longer than the system takes (40 folders of 120 bytes each).
  auto result = s.extract({{.name = long_path + "x.dll", .data = "deep"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File name too long (os error 36)");
  for (const std::string& f : s.files_outside_zip()) EXPECT_EQ(f.rfind("game/", 0), 0u) << f;
}

TEST(ExtractModZip, LinksBecomePlainFiles) {
  Scratch s;
  // The attributes of the first entry mark it as a link, so its data is the target such a link
  // would have: a path that climbs out of the game folder.
  auto result = s.extract({{.name = "M/link.dll",
                            .data = "../../../../etc/passwd",
                            .version_made_by = 0x0314,
                            .external_attributes = 0120777u << 16},
                           {.name = "M/a.dll", .data = "a"}});
  ASSERT_TRUE(result) << result.error();
  fs::path link = s.game / "BepInEx/plugins/M/link.dll";
  // is_symlink looks at the entry itself without following it, which tells a link from a plain
  // file.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "../../../../etc/passwd");
}

// Encrypted entries and unknown methods are found by the check before writing, so they leave
// nothing. A wrong checksum or corrupt data shows only while the entry is read, so a large file is
// left behind and a small one is not.
TEST(ExtractModZip, Failures) {
  // Larger than a file handed over as its bytes: written as it is read.
  std::string data(100000, 'q');
  struct Case {
    const char* what;
    std::vector<WriterEntry> entries;
    std::string error;
    // Files in the game folder afterwards: the large one written up to the
    // failure; small ones not yet made by then (a.dll) never are.
    std::vector<std::string> left_behind;
    // What stands in the way, made before the extraction: a file, or a pipe.
    std::string in_the_way = "";
    bool pipe = false;
  } cases[] = {
      {"a file where a folder goes",
       named({"M/sub/b.dll"}),
       "Not a directory (os error 20)",
       {"BepInEx/plugins/M/sub"},
       "BepInEx/plugins/M/sub"},
      {"a pipe where a file goes",
       named({"M/a.dll"}),
       "Not a regular file",
       {"BepInEx/plugins/M/a.dll"},
       "BepInEx/plugins/M/a.dll",
       true},
      {"directories only", named({"a/", "b\\"}), "Zip archive is empty", {}},
      {"only escaping names", named({"../evil.dll", "/evil.dll"}), "Zip archive is empty", {}},
      {"encrypted entry",
       {{.name = "M/a.dll", .data = "a"}, {.name = "M/b.dll", .data = "b", .flags = 1}},
       "unsupported Zip archive: Password required to decrypt file",
       {}},
      {"unknown method",
       {{.name = "M/a.dll", .data = "a"}, {.name = "M/b.dll", .data = "b", .method = 6}},
       "unsupported Zip archive: Compression method not supported",
       {}},
      {"checksum late",
       {{.name = "M/a.dll", .data = "a"}, {.name = "M/b.dll", .data = data, .method = 8, .crc = 7}},
       "Invalid checksum",
       {"BepInEx/plugins/M/b.dll"}},
      {"corrupt late",
       {{.name = "M/a.dll", .data = "a"},
        {.name = "M/b.dll", .data = data, .method = 8, .compressed = std::string(100, '\xff')}},
       "invalid Zip archive: invalid block type",
       {"BepInEx/plugins/M/b.dll"}},
      // A small file is read whole before it is made: a damaged one never is.
      {"checksum late, small file",
       {{.name = "M/a.dll", .data = "a"},
        {.name = "M/b.dll", .data = data.substr(0, 5000), .method = 8, .crc = 7}},
       "Invalid checksum",
       {}},
  };
  for (const Case& c : cases) {
    Scratch s;
    if (c.pipe) {
      // mkfifo makes only the last name of a path, so the folders above it must exist first.
      fs::create_directories((s.game / c.in_the_way).parent_path());
      ASSERT_EQ(::mkfifo((s.game / c.in_the_way).c_str(), 0600), 0) << c.what;
    } else if (!c.in_the_way.empty()) {
      write_file(s.game / c.in_the_way, "in the way");
    }
    auto result = s.extract(c.entries);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    std::vector<std::string> expected;
    // The listing is relative to the temporary root, hence the "game/" in front; a file written
    // beside the game folder would therefore also fail the comparison.
    for (const std::string& p : c.left_behind) expected.push_back("game/" + p);
    EXPECT_EQ(s.files_outside_zip(), expected) << c.what;
  }

  Scratch s;
  auto missing = extract_mod_zip(s.root / "missing.zip", s.game, "x");
  EXPECT_EQ(missing.error(), "Failed to open zip: No such file or directory (os error 2)");
  write_file(s.zip, "not a zip at all");
  EXPECT_EQ(extract_mod_zip(s.zip, s.game, "x").error(),
            "Invalid zip: invalid Zip archive: Could not find central directory end");
}

// Letter case is ignored, a name with nothing after it gives none, and a leading "." counts as the
// first component, so "MyMod" behind it is not matched.
TEST(StripLeadingComponent, FromThePart) {
  EXPECT_EQ(strip_leading_component("BepInEx/plugins/x.dll", "bepinex"), "plugins/x.dll");
  EXPECT_EQ(strip_leading_component("MyMod.dll", "MyMod.dll"), std::nullopt);
  EXPECT_EQ(strip_leading_component("./MyMod/x", "MyMod"), std::nullopt);
}

}  // namespace
}  // namespace manager
