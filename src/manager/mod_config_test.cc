// Matching configuration files to one mod: the scanners and rules alone, then
// the whole command against a real library, registry and game folder.
#include "manager/mod_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "manager/registry.h"
#include "manager/settings.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using zip::testing::build_zip;
using zip::testing::WriterEntry;

// Filling the list through push_unique_ci keeps the folded index in step with the texts, which
// writing to `texts` directly would not. Empty entries and case variants in the argument are
// dropped on the way.
manager::UniqueTextsCi texts(std::initializer_list<std::string_view> list) {
  manager::UniqueTextsCi out;
  for (auto t : list) manager::push_unique_ci(out, t);
  return out;
}

// Sorted by byte value, so that a whole list can be compared without depending on the order in
// which runs and tails were added.
std::vector<std::string> scanned(std::string_view bytes) {
  manager::UniqueTextsCi ids;
  manager::scan_identifiers(bytes, ids);
  std::vector<std::string> out = ids.texts;
  std::sort(out.begin(), out.end());
  return out;
}

// UTF-16LE, low byte first with a zero high byte, which holds for ASCII input only: "ab" becomes
// 61 00 62 00.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// An identifier of exactly `n` characters: a's, a full stop, b's.
std::string identifier_of(std::size_t n) {
  // The lengths add up to n/2 + 1 + (n - n/2 - 1) = n, so 129 gives 64 + 1 + 64. `n` must be at
  // least 1, or the unsigned subtraction wraps.
  return std::string(n / 2, 'a') + "." + std::string(n - n / 2 - 1, 'b');
}

TEST(PushUniqueCi, SkipsEmptyAndCaseVariants) {
  auto list = texts({"Cool.Mod", "", "cool.mod", "COOL.MOD", "Other"});
  EXPECT_EQ(list.texts, (std::vector<std::string>{"Cool.Mod", "Other"}));
}

// Several rows sit on either side of a limit: "ab.cd" has the least length of 5, "a.bc" only 4.
// "foo.dll.x" is accepted because only the ending counts.
TEST(IsDottedIdentifier, Rules) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"Harmony.Patches", true},
      {"ab.cd", true},
      {"a-b_c.d9", true},
      {identifier_of(128), true},
      {identifier_of(129), false},
      {"a.b", false},
      {"a.bc", false},
      {"abcdef", false},
      {"my..mod", false},
      {".x.yz", false},
      {"x.yz.", false},
      {"Foo.Bar.dll", false},
      {"foo.bar.CFG", false},
      {"foo.dll.x", true},
      {"a b.cd", false},
      {"caf\xC3\xA9.mod", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manager::is_dotted_identifier(c.text), c.accepted) << c.text;
}

TEST(MatchKey, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(manager::match_key("Cool Mod 1.2"), "coolmod12");
  // Both bytes of the accented letter are dropped, so no plain "a" takes its place.
  EXPECT_EQ(manager::match_key("\xC3\x84rger-Mod_X"), "rgermodx");
  // An empty key would be contained in every other key; the "--.__" and "!!!" rows of
  // ConfigMatchesMod check that it matches nothing.
  EXPECT_EQ(manager::match_key("-._ "), "");
}

// In the first row the x ends the hex escape, as a "c" right after \x01 would be read as another
// digit. The x then belongs to the run, so com.example.mod alone is not reported. The UTF-16 run
// has 11 tails of 5 to 15 characters, itself included; ".example.mod" is refused for its first
// character, which leaves ten.
TEST(ScanIdentifiers, EightBitAndUtf16Runs) {
  std::string long_run = identifier_of(129);
  struct Case {
    std::string label, bytes;
    std::vector<std::string> found;  // sorted
  } cases[] = {
      {"8-bit: only whole runs", "\x01xcom.example.mod;", {"xcom.example.mod"}},
      {"8-bit: the last run", "abc;com.x.yz", {"com.x.yz"}},
      {"8-bit: 128 and 129 characters", identifier_of(128) + ";" + long_run, {identifier_of(128)}},
      {"UTF-16: the run and its tails",
       utf16("com.example.mod") + "\x01\x02",
       {"ample.mod", "com.example.mod", "e.mod", "example.mod", "le.mod", "m.example.mod",
        "mple.mod", "om.example.mod", "ple.mod", "xample.mod"}},
      {"UTF-16 at an odd offset is not seen", "\x01" + utf16("com.example.mod"), {}},
      {"UTF-16: a unit with a high byte ends the run",
       utf16("ab.cd") + "x\x01" + utf16("ef.gh"),
       {"ab.cd", "ef.gh"}},
      {"case variants count once", "Com.Example.Mod;com.example.mod", {"Com.Example.Mod"}},
      {"nothing in an empty buffer", "", {}},
      {"nothing in one byte", "a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.bytes), c.found) << c.label;

  // A UTF-16 run of 129 characters still yields its tail of 128.
  auto ids = scanned(utf16(long_run));
  // Without its first character the run is 63 a's, a full stop and 64 b's: exactly 128.
  EXPECT_NE(std::find(ids.begin(), ids.end(), long_run.substr(1)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), long_run), ids.end());
}

TEST(ScanIdentifiers, LongUtf16RunsStayLinear) {
  // Four million characters in one run: every tail would be quadratic.
  std::string run;
  for (int i = 0; i < 400000; ++i) run += "abcd.efghi";
  run += "z.last";
  auto ids = scanned(utf16(run));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "z.last"), ids.end());
  // These 128 characters are "z.last", twelve whole blocks and "hi" before them, so this tail of
  // the greatest length does not begin with a full stop.
  EXPECT_NE(std::find(ids.begin(), ids.end(), run.substr(run.size() - 128)), ids.end());
  // An accepted tail reaches the end of the run; a piece cut out of its middle would fail here.
  for (const auto& id : ids) EXPECT_TRUE(run.ends_with(id)) << id;
}

// A hint has no least length: "UI" is found inside "guitweaks". The least length applies to the
// stem's last part, where "Kit" fails and "Kits" passes. The BepInEx rows show that the exclusion
// wins over both kinds of evidence.
TEST(ConfigMatchesMod, IdentifiersAndHints) {
  struct Case {
    std::string config;
    // Kept apart so that a row can show which kind of evidence decides: "--.__" matches as an
    // identifier, by plain equality, but not as a hint, where its key is empty.
    manager::UniqueTextsCi ids, hints;
    bool belongs;
  } cases[] = {
      {"com.example.coolmod.cfg", texts({"com.example.coolmod"}), {}, true},
      {"COM.EXAMPLE.COOLMOD.CFG", texts({"com.example.coolmod"}), {}, true},
      {"com.example.coolmod.Cfg", texts({"com.example.coolmod"}), {}, false},
      {"e.mod.cfg", texts({"e.mod"}), {}, true},
      {"BepInEx.cfg", texts({"BepInEx"}), texts({"BepInEx"}), false},
      {"bepinex.CFG", {}, texts({"BepInEx"}), false},
      {"com.example.CoolMod.cfg", {}, texts({"Cool Mod"}), true},
      {"CoolMod.cfg", {}, texts({"com.example.coolmod.extras"}), true},  // the hint holds the stem
      {"author.Tweaks.cfg", {}, texts({"ExtraTweaksPack"}), true},
      {"author.Ui.cfg", {}, texts({"UiKit"}), false},
      {"author.Kit.cfg", {}, texts({"UiKitPack"}), false},   // tail key of 3
      {"author.Kits.cfg", {}, texts({"UiKitsPack"}), true},  // tail key of 4
      {"com.someone.guitweaks.cfg", {}, texts({"UI"}), true},
      {"--.__.cfg", texts({"--.__"}), {}, true},
      {"--.__.cfg", {}, texts({"--.__", "x"}), false},
      {"other.mod.cfg", texts({"com.example.coolmod"}), texts({"!!!", "Cool Mod"}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manager::config_matches_mod(c.config, c.ids, c.hints), c.belongs) << c.config;
}

// The zip scan, with entries at both sides of the 32 MiB limit.
TEST(ScanZipDlls, SizeLimitAndFailures) {
  TempDir tmp;
  const std::size_t limit = manager::kMaxScannedZipEntryBytes;
  // The literal pins the limit; otherwise a changed constant would silently move both entries
  // along with it.
  ASSERT_EQ(limit, 33554432u);
  std::string exact(limit, '\0');
  exact.replace(limit - 10, 10, "net.yy.www");  // the last bytes: the final run
  std::string big(limit + 1, '\0');
  // Placed at the very start, so that its absence from the result shows the whole entry was passed
  // over, not just its end.
  big.replace(0, 10, "org.zz.qqq");
  // Each call overwrites the same mod.zip and starts with empty lists, so nothing found in one
  // archive leaks into the next check.
  auto scan = [&](const std::vector<WriterEntry>& entries) {
    write_file(tmp / "mod.zip", build_zip(entries));
    manager::UniqueTextsCi ids, hints;
    auto n = manager::scan_zip_dlls(tmp / "mod.zip", ids, hints);
    return std::tuple{n, ids.texts, hints.texts};
  };

  auto [n, ids, hints] = scan({{.name = "plugins/Big.DLL", .data = big},
                               {.name = "plugins\\Exact.dll", .data = exact},
                               {.name = "readme.txt", .data = "com.readme.txt"},
                               {.name = "dir.dll/", .data = ""}});
  ASSERT_TRUE(n) << n.error();
  // Only Exact.dll is counted: the oversized entry adds its stem to the hints but no bytes to the
  // sum.
  EXPECT_EQ(*n, limit);
  EXPECT_EQ(ids, std::vector<std::string>{"net.yy.www"});
  EXPECT_EQ(hints, (std::vector<std::string>{"Big", "Exact"}));

  // Damage past the limit is never read; within it, it is the error.
  auto [n2, ids2, hints2] = scan({{.name = "Big.dll", .data = big, .crc = 1}});
  EXPECT_TRUE(n2);
  auto [n3, ids3, hints3] = scan({{.name = "Small.dll", .data = "a.b.c.d", .crc = 1}});
  EXPECT_EQ(n3.error(), "Invalid checksum");
  // Any entry the reader refuses fails the scan, DLL or not.
  auto [n4, ids4, hints4] =
      scan({{.name = "a.dll", .data = "x"}, {.name = "notes.txt", .data = "x", .flags = 0x801}});
  // Bit 0 of the flags marks an entry as encrypted. The text file's content is not needed, yet
  // opening it fails the scan although a.dll came first.
  EXPECT_EQ(n4.error(), "unsupported Zip archive: Password required to decrypt file");

  write_file(tmp / "mod.zip", "not a zip");
  manager::UniqueTextsCi ids5, hints5;
  EXPECT_TRUE(manager::scan_zip_dlls(tmp / "mod.zip", ids5, hints5)
                  .error()
                  .starts_with("Invalid mod zip: invalid Zip archive: "));
  EXPECT_EQ(manager::scan_zip_dlls(tmp / "none.zip", ids5, hints5).error(),
            "Failed to open mod zip: No such file or directory (os error 2)");
}

// A data folder with a library and a game folder holding some config files.
class ModConfigFiles : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and the paths below
  // are built from it.
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  fs::path game = tmp / "game";
  fs::path config = game / "BepInEx" / "config";
  fs::path library = tmp / "data" / "com.varnu.quillmarsh-mod-manager" / "mods";

  void SetUp() override {
    write_file(game / "QuillMarsh.exe", "");
    // One file for each outcome: found by identifier or hint, barred by its name, found by hint
    // alone (two), and matched by no mod here.
    for (std::string name : {"com.example.coolmod.cfg", "BepInEx.cfg", "CoolMod.cfg",
                             "Core.Tools.cfg", "unrelated.other.cfg"})
      write_file(config / name, "");
    ASSERT_TRUE(manager::save_settings(app, {game.string(), "https://c.example", "", true}));
  }

  std::vector<std::string> names(std::string_view id) {
    auto list = manager::list_mod_config_files(app, id);
    // Not an ASSERT, which needs a function returning void. An error also ends as an empty list
    // below, so this line is what tells the two apart when a test expects no names.
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    for (const auto& e : list.value_or(std::vector<manager::ConfigFileEntry>{}))
      out.push_back(e.name);
    return out;
  }
};

// The two leading bytes keep the UTF-16 text at an even offset, and method 8 (deflate) means it
// must be unpacked before it can be scanned. The first file is found by that identifier, the
// second by the DLL's stem.
TEST_F(ModConfigFiles, FromTheZipWhenNotInstalled) {
  write_file(library / "Sample Pack.zip",
             build_zip({{.name = "BepInEx/plugins/Sample/Core.Tools.dll",
                         .data = "\x01\x02" + utf16("com.example.coolmod"),
                         .method = 8}}));
  EXPECT_EQ(names("sample-pack"),
            (std::vector<std::string>{"com.example.coolmod.cfg", "Core.Tools.cfg"}));
  EXPECT_EQ(manager::list_mod_config_files(app, "Sample-Pack").error(),
            "Mod 'Sample-Pack' not found");

  // A mod without any DLL is matched through its name and zip stem alone.
  write_file(library / "Cool Mod.zip",
             build_zip({{.name = "readme.txt", .data = "com.example.coolmod"}}));
  // The readme's text is no evidence. The first file is listed because its key, comexamplecoolmod,
  // contains coolmod.
  EXPECT_EQ(names("cool-mod"),
            (std::vector<std::string>{"com.example.coolmod.cfg", "CoolMod.cfg"}));

  // Without a usable game folder there is nothing to list.
  ASSERT_TRUE(manager::save_settings(app, {"", "https://c.example", "", true}));
  EXPECT_TRUE(names("cool-mod").empty());
}

TEST_F(ModConfigFiles, InstalledDllsComeFirstAndTheZipOnlyWithoutThem) {
  // The damaged zip is a tripwire: reading it gives an error, so a list that succeeds proves it
  // was left alone.
  write_file(library / "Zed.zip", "damaged");
  write_file(game / "BepInEx" / "plugins" / "Zed" / "Zed.Main.dll", "..;com.example.coolmod;");
  manager::Registry registry;
  registry.mods.push_back(
      {"zed",
       "Zed",
       "Zed.zip",
       {},
       {"BepInEx/plugins/Zed/Zed.Main.dll", "BepInEx\\plugins\\Zed\\readme.txt"},
       "BepInEx/plugins/Zed"});
  ASSERT_TRUE(manager::save_registry(app, registry));
  EXPECT_EQ(names("zed"), std::vector<std::string>{"com.example.coolmod.cfg"});

  // An empty DLL that can be read is read: the zip is still left alone.
  write_file(game / "BepInEx" / "plugins" / "Zed" / "Zed.Main.dll", "");
  // The hints from "Zed" and "Zed.Main" match none of the files, so the list is empty without
  // being an error.
  EXPECT_TRUE(names("zed").empty());

  // Once the DLL is gone from the game folder, or is a pipe or a link to a
  // device in its place (never waited for nor read), the (damaged) zip is read.
  const fs::path dll = game / "BepInEx" / "plugins" / "Zed" / "Zed.Main.dll";
  for (const char* in_place : {"nothing", "pipe", "device"}) {
    // Clears what the previous round left; for a symbolic link this removes the link, not the
    // device.
    fs::remove(dll);
    if (std::string_view(in_place) == "pipe") {
      // A plain open of a pipe for reading waits for a writer, and none comes here, so the test
      // would hang.
      ASSERT_EQ(::mkfifo(dll.c_str(), 0600), 0);
    } else if (std::string_view(in_place) == "device") {
      // Reading /dev/zero never reaches an end, so the link must be recognised before any read.
      fs::create_symlink("/dev/zero", dll);
    }
    auto list = manager::list_mod_config_files(app, "zed");
    ASSERT_FALSE(list) << in_place;
    EXPECT_TRUE(list.error().starts_with("Invalid mod zip: invalid Zip archive: "))
        << in_place << ": " << list.error();
  }
}

}  // namespace
