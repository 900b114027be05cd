// The configuration editor's back end against a real game folder.
#include "manager/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// The tests compare whole messages, so a change of wording in the sources has to be made here too.
const std::string kNoGamePath = "Set the QuillMarsh game path in Settings first";
const std::string kInvalid = "Invalid config file name.";
const std::string kNotCfg = "Only .cfg files can be edited.";
const std::string kOutside = "Config file must stay inside BepInEx/config.";

// A scratch data folder and a game folder with BepInEx but no config folder.
class ConfigFiles : public ::testing::Test {
 protected:
  // Declared before game and config, whose initialisers build on it.
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  fs::path game = tmp / "game";
  fs::path config = game / "BepInEx" / "config";

  void SetUp() override {
    // An empty file is enough for the game folder to be accepted by these tests. The config folder
    // is left out on purpose, so the first call that needs it has to create it.
    write_file(game / "QuillMarsh.exe", "");
    fs::create_directories(game / "BepInEx");
    ASSERT_TRUE(manager::save_settings(app, {game.string(), "https://c.example", "", true}));
  }

  std::vector<std::string> listed_names() {
    auto list = manager::list_config_files(app);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. On an error value_or lets the helper go on with an empty list.
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> names;
    for (const auto& e : list.value_or(std::vector<manager::ConfigFileEntry>{}))
      names.push_back(e.name);
    return names;
  }
};

TEST_F(ConfigFiles, WithoutAGamePathEveryCommandAnswersTheGamePathError) {
  // A game path of blanks counts as not set.
  ASSERT_TRUE(manager::save_settings(app, {"  ", "https://c.example", "", true}));
  EXPECT_EQ(manager::get_config_path(app).error(), kNoGamePath);
  EXPECT_EQ(manager::list_config_files(app).error(), kNoGamePath);
  EXPECT_EQ(manager::read_config_file(app, "a.cfg").error(), kNoGamePath);
  EXPECT_EQ(manager::write_config_file(app, "a.cfg", "x").error(), kNoGamePath);
  // A bad name is refused before the settings are looked at.
  EXPECT_EQ(manager::read_config_file(app, "a.txt").error(), kNotCfg);
}

TEST_F(ConfigFiles, ListingCreatesTheFolderFiltersAndSorts) {
  // This first listing is what creates the folder that the next two lines look for.
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_EQ(manager::get_config_path(app).value(), config);

  // Each file holds its own name as content, so its size is the length of the name; that is where
  // the 5 bytes expected for a.cfg come from.
  for (std::string name : {"Zeta.cfg", "alpha.cfg", "_core.cfg", "ab.cfg", "a.cfg", "Y.CFG",
                           "x.Cfg", ".cfg", "notes.txt", "x.cfg.bak", "cfg", "my..mod.cfg"})
    write_file(config / name, name);
  // The name fits the filter but it is a folder, so just the file test can keep it out.
  fs::create_directories(config / "dir.cfg");
  write_file(tmp / "outside.cfg", "o");
  fs::create_symlink(tmp / "outside.cfg", config / "linked.cfg");  // a file once followed
  fs::create_symlink(tmp / "missing", config / "dangling.cfg");
  write_file(config / "bad\xff.cfg", "");  // not UTF-8

  // The order follows the folded bytes: '.' sorts before '_', and '_' before the letters. So a.cfg
  // comes before ab.cfg, and x.Cfg, Y.CFG and Zeta.cfg follow one another whatever their case. The
  // folder, the dangling link, the name that is not UTF-8 and the names with another ending are
  // missing.
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{".cfg", "_core.cfg", "a.cfg", "ab.cfg", "alpha.cfg",
                                      "linked.cfg", "my..mod.cfg", "x.Cfg", "Y.CFG", "Zeta.cfg"}));
  // Listed, but a name with ".." can be neither read nor written.
  EXPECT_EQ(manager::read_config_file(app, "my..mod.cfg").error(), kInvalid);
  auto list = manager::list_config_files(app).value();
  EXPECT_EQ(list[2], (manager::ConfigFileEntry{"a.cfg", 5}));
  EXPECT_EQ(json::write(list[2], json::Style::Compact), R"({"name":"a.cfg","sizeBytes":5})");
}

TEST_F(ConfigFiles, NamesEqualButForCaseKeepTheListingOrder) {
  fs::create_directories(config);
  // The four names are four files only on a file system that tells case apart.
  for (std::string name : {"Foo.cfg", "foo.cfg", "FOO.cfg", "fOo.cfg"})
    write_file(config / name, "");
  std::vector<std::string> listing;
  // The order in which a folder lists its entries is not fixed, so the expected order is read from
  // list_dir and not written down. An unstable sort could shuffle the four names, which all
  // compare equal.
  auto entries = platform::list_dir(config);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) listing.push_back(e.name.string());
  EXPECT_EQ(listed_names(), listing);
}

// "Foo.cfg" and "foo.cfg" give false both ways round, which is how a strict order says equal. Z
// comes before \xC3\x84 because 0x7A is less than 0xC3. The pair \xC3\xA4 and \xC3\x84 is not
// folded: its second bytes differ, A4 against 84, so the first does not sort before the second.
TEST(CompareNamesCi, FoldsAsciiOnly) {
  struct Case {
    std::string a, b;
    bool before;
  } cases[] = {
      {"a.cfg", "ab.cfg", true},
      {"_core.cfg", "alpha.cfg", true},
      {"alpha.cfg", "Zeta.cfg", true},
      {"Foo.cfg", "foo.cfg", false},
      {"foo.cfg", "Foo.cfg", false},
      {"ab", "a", false},
      {"a", "ab", true},
      {"Z", "\xC3\x84", true},
      {"\xC3\xA4", "\xC3\x84", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manager::compare_names_ci(c.a, c.b), c.before) << c.a << " " << c.b;
}

TEST_F(ConfigFiles, NamesAcceptedAndRefused) {
  fs::create_directories(config);
  // The content is the file's own name, so a successful read shows which file was opened;
  // alias.cfg must answer "MyMod.cfg".
  for (std::string name : {"MyMod.cfg", "X.CFG", ".cfg", "my mod.cfg"})
    write_file(config / name, name);
  write_file(tmp / "outside.cfg", "secret");
  fs::create_symlink(tmp / "outside.cfg", config / "out.cfg");
  fs::create_symlink(config / "MyMod.cfg", config / "alias.cfg");  // stays inside: allowed

  // Runs from accepted names through names that are no plain file name, then plain names with the
  // wrong ending, to a link that leaves the folder. The name with a NUL is built with an explicit
  // length of 7, since a string made from the bare literal would stop at the NUL.
  struct Case {
    std::string name;
    std::string answer;  // the content read, or the error
    bool ok;
  } cases[] = {
      {"MyMod.cfg", "MyMod.cfg", true},
      {"  MyMod.cfg\t\r\n", "MyMod.cfg", true},
      {"\xE3\x80\x80MyMod.cfg\xC2\xA0", "MyMod.cfg", true},  // ideographic and no-break space
      {"X.CFG", "X.CFG", true},
      {".cfg", ".cfg", true},
      {"my mod.cfg", "my mod.cfg", true},
      {"alias.cfg", "MyMod.cfg", true},
      {"sub/x.cfg", kInvalid, false},
      {"sub\\x.cfg", kInvalid, false},
      {"..\\x.cfg", kInvalid, false},
      {"../config/MyMod.cfg", kInvalid, false},
      {"C:x.cfg", kInvalid, false},
      {"my..mod.cfg", kInvalid, false},
      {"   ", kInvalid, false},
      {"", kInvalid, false},
      {std::string("a\0b.cfg", 7), kInvalid, false},
      {"MyMod.cfg:stream.cfg", kInvalid, false},
      {"a\tb.cfg", kInvalid, false},
      {"a\x7f.cfg", kInvalid, false},
      {"a\xC2\x85z.cfg", kInvalid, false},  // a C1 control inside the name
      {"a<b.cfg", kInvalid, false},
      {"a>b.cfg", kInvalid, false},
      {"a\"b.cfg", kInvalid, false},
      {"a|b.cfg", kInvalid, false},
      {"a?.cfg", kInvalid, false},
      {"a*.cfg", kInvalid, false},
      {"notes.txt", kNotCfg, false},
      {"cfg", kNotCfg, false},
      {"x.cfg.bak", kNotCfg, false},
      {"out.cfg", kOutside, false},
  };
  for (const auto& c : cases) {
    auto read = manager::read_config_file(app, c.name);
    if (c.ok) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.answer) << c.name;
      // Accepted names are not written to, so the contents that later cases expect stay as they
      // are.
      EXPECT_TRUE(manager::resolve_config_file(app, c.name)) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.answer) << c.name;
      // Saving refuses a name for the same reason.
      EXPECT_EQ(manager::write_config_file(app, c.name, "x").error(), c.answer) << c.name;
    }
  }
  // The loop also tried to write through out.cfg; the file outside must not have changed.
  EXPECT_EQ(read_file(tmp / "outside.cfg"), "secret");
}

TEST_F(ConfigFiles, MissingFilesAreNotFoundAndNeverCreated) {
  // A folder with a fitting name passes the name checks and must then be reported as not found,
  // not as a read error.
  fs::create_directories(config / "dir.cfg");
  // Resolving alone succeeds for a file that does not exist and gives the trimmed name; reading
  // and writing are what refuse it.
  EXPECT_EQ(manager::resolve_config_file(app, " new.cfg ").value(), config / "new.cfg");
  EXPECT_EQ(manager::read_config_file(app, "new.cfg").error(),
            "Config file 'new.cfg' was not found.");
  // The file is looked up by the trimmed name, but the message quotes the name as it was passed,
  // blanks included.
  EXPECT_EQ(manager::read_config_file(app, " new.cfg ").error(),
            "Config file ' new.cfg ' was not found.");
  EXPECT_EQ(manager::read_config_file(app, "dir.cfg").error(),
            "Config file 'dir.cfg' was not found.");
  EXPECT_EQ(manager::write_config_file(app, "new.cfg", "x").error(),
            "Config file 'new.cfg' was not found. Run the game once with the mod enabled to "
            "generate it.");
  EXPECT_FALSE(fs::exists(config / "new.cfg"));
}

TEST_F(ConfigFiles, WriteThenReadRoundTrips) {
  fs::create_directories(config);
  // Longer than the first three new contents, so a write that failed to cut the file would leave a
  // visible tail.
  write_file(config / "mod.cfg", "old content that is longer than the new one");
  ::chmod((config / "mod.cfg").c_str(), 0640);
  // An empty file, a byte-order mark with CRLF line ends, characters of two and three bytes, and
  // 100000 bytes in one go.
  for (std::string contents :
       {std::string(), std::string("\xEF\xBB\xBF[General]\r\nA = 1\r\n"),
        std::string("a = \xC3\xA4\xE2\x82\xAC\nb\n"), std::string(100000, 'x')}) {
    ASSERT_TRUE(manager::write_config_file(app, "mod.cfg", contents));
    // Read once directly and once through the function under test, so that a matching mistake in
    // writing and reading cannot hide itself.
    EXPECT_EQ(read_file(config / "mod.cfg"), contents);
    EXPECT_EQ(manager::read_config_file(app, "mod.cfg").value(), contents);
  }
  // The file keeps its permissions and no temporary file is left beside it.
  EXPECT_EQ(fs::status(config / "mod.cfg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Counts the folder's entries; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);

  // A link to a file inside the folder writes that file and stays a link.
  fs::create_symlink(config / "mod.cfg", config / "alias.cfg");
  // A rename onto alias.cfg itself would turn the link into a regular file. The write has to go to
  // the target that resolve found.
  ASSERT_TRUE(manager::write_config_file(app, "alias.cfg", "via link"));
  EXPECT_EQ(read_file(config / "mod.cfg"), "via link");
  EXPECT_TRUE(fs::is_symlink(config / "alias.cfg"));
}

TEST_F(ConfigFiles, ReadAndWriteFailures) {
  fs::create_directories(config);
  // The bytes FF and FE never occur in valid UTF-8.
  write_file(config / "bad.cfg", "a = \xff\xfe\n");
  EXPECT_EQ(manager::read_config_file(app, "bad.cfg").error(),
            "Failed to read 'bad.cfg': stream did not contain valid UTF-8");
  // A read-only file is refused and left whole.
  write_file(config / "locked.cfg", "keep");
  ::chmod((config / "locked.cfg").c_str(), 0444);
  // Renaming over a file needs write permission on the folder, not on the file. The replacement
  // could therefore succeed, and the refusal has to come from looking at the file's own
  // permissions.
  EXPECT_EQ(manager::write_config_file(app, "locked.cfg", "new").error(),
            "Failed to save 'locked.cfg': Permission denied (os error 13)");
  EXPECT_EQ(read_file(config / "locked.cfg"), "keep");
}

TEST_F(ConfigFiles, FilesTooLargeToEditAreRefusedBeforeReading) {
  fs::create_directories(config);
  // Sparse files: their size costs no disk.
  struct Case {
    std::string name;
    // The limit itself is still allowed and one byte more is not: 16 MiB + 1 is reported as 17
    // MiB. The largest case is a 64-bit value because 3 << 30 does not fit in a 32-bit int.
    std::uint64_t size;
    std::string error;  // empty: read whole
  } cases[] = {
      {"limit.cfg", 16u << 20, ""},
      {"over.cfg", (16u << 20) + 1, "Config file 'over.cfg' is too large to edit (17 MiB)."},
      {"huge.cfg", 200u << 20, "Config file 'huge.cfg' is too large to edit (200 MiB)."},
      {"giant.cfg", 3ull << 30, "Config file 'giant.cfg' is too large to edit (3072 MiB)."},
  };
  for (const auto& c : cases) {
    write_file(config / c.name, "");
    // Growing a file fills it with zero bytes, which are valid UTF-8, so the file at the limit
    // also passes the text check.
    fs::resize_file(config / c.name, c.size);
    auto read = manager::read_config_file(app, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(read->size(), c.size);
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // The confined read keeps to its own limit as well.
  EXPECT_EQ(platform::read_file_beneath(config, "over.cfg", 16u << 20).error(),
            "File too large (os error 27)");
}

// A link swapped in after the name was checked is not followed.
TEST_F(ConfigFiles, ConfinedOpenFollowsNoLink) {
  // Calls the platform functions directly, because resolve would already have replaced or refused
  // these links before the open.
  fs::create_directories(config / "sub");
  write_file(tmp / "outside.cfg", "secret");
  write_file(config / "sub" / "in.cfg", "in");
  fs::create_symlink(tmp / "outside.cfg", config / "swapped.cfg");
  // A link to a folder, used below as a middle component of the path; swapped.cfg is a link as the
  // last component.
  fs::create_symlink(tmp.path(), config / "up");
  const std::string kLoop = "Too many levels of symbolic links (os error 40)";
  // A link at the end of the path fails as a loop, while one in the middle fails as not being a
  // directory. Both stop before the file outside is reached.
  EXPECT_EQ(platform::read_file_beneath(config, "swapped.cfg").error(), kLoop);
  EXPECT_EQ(platform::read_file_beneath(config, fs::path("up") / "outside.cfg").error(),
            "Not a directory (os error 20)");
  // Writing must refuse the link as well, and not replace it with a regular file.
  EXPECT_EQ(platform::write_file_atomic_beneath(config, "swapped.cfg", "x").error(), kLoop);
  EXPECT_EQ(read_file(tmp / "outside.cfg"), "secret");
  EXPECT_EQ(platform::read_file_beneath(config, fs::path("sub") / "in.cfg").value(), "in");
  // A path that climbs, an absolute one and an empty one name nothing below the folder, so they
  // are refused as invalid arguments.
  for (fs::path bad : {fs::path("../outside.cfg"), fs::path("/etc/passwd"), fs::path("")})
    EXPECT_EQ(platform::read_file_beneath(config, bad).error(), "Invalid argument (os error 22)")
        << bad;
  EXPECT_EQ(platform::read_file_beneath(config, "sub").error(), "Is a directory (os error 21)");
}

TEST_F(ConfigFiles, SavingIsRefusedFirstWhileTheGameRuns) {
  testing_support::SleepingProcess running(tmp / "bin" / "QuillMarsh.exe");
  ASSERT_TRUE(running.started());
  // A new process need not be visible at once, so the test waits until the check used by
  // write_config_file sees it.
  EXPECT_TRUE(running.wait_until(manager::is_game_running));
  write_file(config / "mod.cfg", "keep");
  // With no game path set and "sub/notes.txt" a bad name, later checks would give other errors.
  // Getting the running-game message for both names proves that this check comes first.
  ASSERT_TRUE(manager::save_settings(app, {"", "https://c.example", "", true}));
  for (std::string name : {"mod.cfg", "sub/notes.txt"})
    EXPECT_EQ(manager::write_config_file(app, name, "x").error(),
              "Close QuillMarsh before saving config files.");
  running.stop();
  EXPECT_EQ(read_file(config / "mod.cfg"), "keep");
}

}  // namespace
