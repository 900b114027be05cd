// settings.json and registry.json against real files in a scratch data folder.
#include "manager/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manager/game.h"
#include "manager/registry.h"
#include "testing.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// A string_view does not convert to std::string by itself, so the tests wrap this in std::string
// wherever it goes into a Settings record or a concatenated text.
constexpr std::string_view kDefault = manager::kDefaultCatalogUrl;

// A scratch HOME and data folder; the game is not installed unless a test says so.
class DataFolder : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it; moving it down would have them read an unconstructed object.
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  // Has to be the same folder that the manager derives from app. The tests plant files here and
  // expect the loaders to find them, and look here for what the savers wrote.
  std::filesystem::path dir = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  std::filesystem::path settings_file = dir / "settings.json";
  std::filesystem::path registry_file = dir / "registry.json";

  // Installs the game where the first Steam candidate points.
  std::string install_game() {
    // An empty QuillMarsh.exe is enough for detection. The folder is returned as the exact text of
    // the candidate, because tests compare it with gamePath character by character.
    auto folder = manager::linux_game_path_candidates(tmp / "home")[0];
    write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
    return folder;
  }
};

// With no settings file yet, the library path is empty, so the library folder made at start is the
// default "mods" inside the data folder.
TEST_F(DataFolder, FirstStartCreatesFoldersAndFiles) {
  std::string game = install_game();
  ASSERT_TRUE(manager::ensure_data_files(app));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mods"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
  // Pins the exact bytes: two-space indent, keys in the order of the json::Record fields, and no
  // newline after the closing brace.
  EXPECT_EQ(read_file(settings_file), "{\n  \"gamePath\": \"" + game + "\",\n  \"catalogUrl\": \"" +
                                          std::string(kDefault) +
                                          "\",\n  \"libraryPath\": \"\",\n"
                                          "  \"onboardingComplete\": false\n}");
  EXPECT_EQ(read_file(registry_file), "{\n  \"mods\": []\n}");
  // Counted by hand: 2 bytes for the brace and line feed, 12 for the indented "mods": [] line,
  // then a line feed and the closing brace. A newline at the end would make it 17.
  EXPECT_EQ(read_file(registry_file).size(), 16u);

  // A second start reads the existing files and changes nothing.
  write_file(settings_file, R"({"gamePath":"","onboardingComplete":true,"libraryPath":" )" +
                                (tmp / "lib").string() + R"( "})");
  // The stored text leaves out catalogUrl, which takes the default without a rewrite, and states
  // onboardingComplete, so the load has nothing to back-fill.
  ASSERT_TRUE(manager::ensure_data_files(app));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "lib"));  // the trimmed library path is made
}

TEST_F(DataFolder, StartFailures) {
  // A settings file the reader refuses stops the start and is left as it is.
  std::filesystem::create_directories(dir);
  // The value 5 sits at column 14: the brace is column 1, the quoted key 2 to 11, the colon 12 and
  // the space 13.
  write_file(settings_file, "{\"gamePath\": 5}");
  EXPECT_EQ(manager::ensure_data_files(app).error(),
            "invalid type: integer `5`, expected a string at line 1 column 14");
  EXPECT_EQ(read_file(settings_file), "{\"gamePath\": 5}");

  // A library folder that cannot be created.
  write_file(tmp / "a-file", "");
  // The library path runs through a-file, which is a regular file, so no folder can be made
  // beneath it and the system answers error 20. The settings themselves load without trouble.
  write_file(settings_file,
             R"({"gamePath":"","libraryPath":")" + (tmp / "a-file" / "lib").string() + R"("})");
  EXPECT_EQ(manager::ensure_data_files(app).error(), "Not a directory (os error 20)");
}

TEST_F(DataFolder, MissingSettingsGiveDefaultsWithoutWriting) {
  std::string game = install_game();
  auto settings = manager::get_settings(app);
  ASSERT_TRUE(settings) << settings.error();
  // onboardingComplete is false although a game was found. Only a file that lacks the key has the
  // flag worked out from gamePath; the default record does not.
  EXPECT_EQ(*settings, (manager::Settings{game, std::string(kDefault), "", false}));
  EXPECT_FALSE(std::filesystem::exists(settings_file));
}

// Loading brings stored values up to date and rewrites the file only when
// something changed.
TEST_F(DataFolder, LoadingBringsSettingsUpToDate) {
  // The address is cleaned before it is judged. "///" is not blank as stored, but nothing is left
  // once its slashes go, so it becomes the default; the legacy address in mixed case with a
  // trailing slash is recognised too. Testing for blank or legacy first would miss both.
  struct Case {
    std::string stored;
    manager::Settings answered;
    bool rewritten;
  } cases[] = {
      {R"({"gamePath":"g","catalogUrl":"  https://mods.example.org/x//  ","onboardingComplete":true})",
       {"g", "https://mods.example.org/x", "", true},
       true},
      {R"({"gamePath":"g","catalogUrl":"","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       true},
      {R"({"gamePath":"g","catalogUrl":" \t ","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       true},
      {R"({"gamePath":"g","catalogUrl":"///","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       true},
      {R"({"gamePath":"g","catalogUrl":"HTTPS://QuillMarsh-Mods.example/","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       true},
      {R"({"gamePath":"g","catalogUrl":"https://quillmarsh-catalog.hosting-provider.example","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       true},
      // The default address in other letter case is kept as stored.
      {R"({"gamePath":"g","catalogUrl":"HTTPS://WWW.QUILLMARSH-MODS.EXAMPLE","onboardingComplete":false})",
       {"g", "HTTPS://WWW.QUILLMARSH-MODS.EXAMPLE", "", false},
       false},
      // An absent address takes the default without a rewrite.
      {R"({"gamePath":"g","onboardingComplete":false})",
       {"g", std::string(kDefault), "", false},
       false},
      // Back-fill of onboardingComplete from the game path.
      {R"({"gamePath":"C:\\Games\\QM","catalogUrl":"https://www.quillmarsh-mods.example"})",
       {"C:\\Games\\QM", std::string(kDefault), "", true},
       true},
      {R"({"gamePath":"  ","catalogUrl":"https://www.quillmarsh-mods.example"})",
       {"  ", std::string(kDefault), "", false},
       true},
      // Only the key counts, not its name inside a value.
      {R"({"gamePath":"/games/onboardingComplete/QM","libraryPath":"onboardingComplete"})",
       {"/games/onboardingComplete/QM", std::string(kDefault), "onboardingComplete", true},
       true},
      {R"({"gamePath":"","libraryPath":"\"onboardingComplete\": true"})",
       {"", std::string(kDefault), "\"onboardingComplete\": true", false},
       true},
      // A stored false is kept.
      {R"({"gamePath":"g","onboardingComplete":false})",
       {"g", std::string(kDefault), "", false},
       false},
      // Array form, one element: read, back-filled, rewritten as an object.
      {R"(["/games/qm"])", {"/games/qm", std::string(kDefault), "", true}, true},
      // Unknown keys are skipped.
      {R"({"theme":{"a":[1,{"b":null}]},"gamePath":"g","onboardingComplete":true})",
       {"g", std::string(kDefault), "", true},
       false},
  };
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    write_file(settings_file, c.stored);
    auto settings = manager::get_settings(app);
    ASSERT_TRUE(settings) << c.stored << ": " << settings.error();
    EXPECT_EQ(*settings, c.answered) << c.stored;
    // An unchanged record must leave the stored bytes alone, even when they are compact or lack
    // keys that have defaults. A changed one must give exactly the pretty text, so the one-element
    // array comes back as an object with all four keys.
    EXPECT_EQ(read_file(settings_file),
              c.rewritten ? manager::settings_file_text(c.answered) : c.stored)
        << c.stored;
    // Once rewritten, the next load finds nothing to change.
    std::string after = read_file(settings_file);
    // Guards against a clean-up that never settles: if its own output still counted as changed,
    // every load would write the file again.
    EXPECT_EQ(manager::get_settings(app).value(), c.answered);
    EXPECT_EQ(read_file(settings_file), after);
  }
}

TEST_F(DataFolder, RefusedSettingsFiles) {
  // Columns count from 1 within the line, and a refused value is reported at its last character:
  // in {"gamePath":null} the null fills columns 13 to 16, hence 16. A missing field is reported at
  // the closing brace, a duplicate at the end of the second key. Invalid UTF-8 carries no
  // position.
  struct Case {
    std::string stored, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"gamePath\":\"\"}", "expected value at line 1 column 1"},
      {"{\"catalogUrl\":\"x\"}", "missing field `gamePath` at line 1 column 18"},
      {"{\"gamePath\":\"a\",\n\"gamePath\":\"b\"}",
       "duplicate field `gamePath` at line 2 column 10"},
      {"[]", "invalid length 0, expected struct Settings with 4 elements at line 1 column 2"},
      {R"(["g","u","l",true,5])", "trailing characters at line 1 column 19"},
      {R"({"gamePath":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"gamePath":"g","onboardingComplete":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 42"},
      {"\"g\"", "invalid type: string \"g\", expected struct Settings at line 1 column 3"},
      {"{\"gamePath\":\"g\"} x", "trailing characters at line 1 column 18"},
      {"{\"gamePath\":\"caf\xE9\"}", "stream did not contain valid UTF-8"},
  };
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    write_file(settings_file, c.stored);
    auto settings = manager::get_settings(app);
    ASSERT_FALSE(settings) << c.stored;
    EXPECT_EQ(settings.error(), c.error) << c.stored;
    EXPECT_EQ(read_file(settings_file), c.stored);  // never repaired
  }
}

// The stored address is a legacy one, so the load has a change to save. Renaming a new file over
// this one would need write permission on the folder only, so the test also pins that a read-only
// settings file is not replaced.
TEST_F(DataFolder, ReadOnlyFileStillLoads) {
  std::filesystem::create_directories(dir);
  std::string stored =
      R"({"gamePath":"g","catalogUrl":"https://quillmarsh-mods.example","onboardingComplete":true})";
  write_file(settings_file, stored);
  ::chmod(settings_file.c_str(), 0444);
  // The second round shows that the address is brought up to date again in memory on each load,
  // since the first round could not store it.
  for (int i = 0; i < 2; ++i) {
    auto settings = manager::get_settings(app);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->catalogUrl, kDefault);
    EXPECT_EQ(read_file(settings_file), stored);
  }
}

// Saving does no clean-up: the trailing slash of catalogUrl reaches the file and the answered
// record, and is removed by the next load, which then rewrites the file.
TEST_F(DataFolder, SaveStoresAsGivenAndNextLoadCleansUp) {
  manager::Settings s{"D:\\Steam\\QM", "https://mods.example.org/", "", true};
  auto saved = manager::save_settings(app, s);  // creates the data folder too
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, s);
  EXPECT_EQ(read_file(settings_file),
            "{\n  \"gamePath\": \"D:\\\\Steam\\\\QM\",\n  \"catalogUrl\": "
            "\"https://mods.example.org/\",\n  \"libraryPath\": \"\",\n"
            "  \"onboardingComplete\": true\n}");
  EXPECT_EQ(manager::get_settings(app)->catalogUrl, "https://mods.example.org");
  // The closing quote right after "org" is part of the search, so the text is found only if the
  // slash is gone from the file as well.
  EXPECT_NE(read_file(settings_file).find("\"https://mods.example.org\""), std::string::npos);

  // Non-ASCII and control characters: only the latter are escaped.
  s.gamePath = "/jeux/caf\xC3\xA9\t\"x\"/";
  // In the file the tab becomes \t and each quote \", while the two bytes C3 A9 stay as they are.
  // The slash at the end of gamePath must survive too, since only catalogUrl loses trailing
  // slashes.
  ASSERT_TRUE(manager::save_settings(app, s));
  EXPECT_NE(read_file(settings_file).find("\"/jeux/caf\xC3\xA9\\t\\\"x\\\"/\""), std::string::npos);
  EXPECT_EQ(manager::get_settings(app)->gamePath, s.gamePath);
}

// The save_settings command's argument, as the dispatcher's typed reader
// reads it (the dispatcher adds the "invalid args" wording).
TEST(SettingsArgument, ObjectArrayAndRefusals) {
  // The same refusals as for the file, but without a position. The five-element array also reads
  // differently: here it is "invalid length 5", while the file reader reports trailing characters
  // at the fifth element.
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"gamePath":"g","extra":1})", ""},
      {R"(["g","https://c.example","lib",true])", ""},
      {R"([])", "invalid length 0, expected struct Settings with 4 elements"},
      {R"(["g","u","l",true,5])", "invalid length 5, expected fewer elements in array"},
      {R"("g")", "invalid type: string \"g\", expected struct Settings"},
      {R"({"catalogUrl":"u"})", "missing field `gamePath`"},
      {R"({"gamePath":"g","onboardingComplete":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto settings = json::read_argument<manager::Settings>(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(settings) << c.value << ": " << settings.error();
    } else {
      ASSERT_FALSE(settings) << c.value;
      EXPECT_EQ(settings.error(), c.error);
    }
  }
  // Array elements are matched by position, in the order of the json::Record fields, so reordering
  // those fields would change what an array argument means.
  EXPECT_EQ(
      json::read_argument<manager::Settings>(R"(["g","https://c.example","lib",true])").value(),
      (manager::Settings{"g", "https://c.example", "lib", true}));
}

// A path holding NUL would be cut there by the system: refused, nothing written.
TEST_F(DataFolder, SaveRefusesPathsHoldingNul) {
  // The NUL is added as a one-character std::string because a plain literal converted to
  // std::string would end at it, and the test would then save a harmless short path.
  const std::string cut = "/games/QM" + std::string(1, '\0') + "/elsewhere";
  // Each record has a single bad path, so the error must name the right field.
  manager::Settings game{cut, std::string(kDefault), "", true};
  manager::Settings library{"/games/QM", std::string(kDefault), cut, true};
  EXPECT_EQ(manager::save_settings(app, game).error(),
            "gamePath contains a NUL character, which no file path can hold");
  EXPECT_EQ(manager::save_settings(app, library).error(),
            "libraryPath contains a NUL character, which no file path can hold");
  EXPECT_FALSE(std::filesystem::exists(settings_file));
}

// ---- registry.json ----

manager::InstalledRecord record_at(std::string id, std::string_view when) {
  // Everything but the time is derived from the id. A time that does not parse makes value()
  // throw, so a mistyped test date fails the test instead of giving an odd record.
  return manager::InstalledRecord{
      .id = id,
      .name = "Mod " + id,
      .zipFile = id + ".zip",
      .installedAt = parse_rfc3339(when).value(),
      .installedPaths = {"BepInEx/plugins/" + id + "/a.dll", "BepInEx/plugins/" + id + "/b.cfg"},
      .installRoot = "BepInEx/plugins/" + id,
  };
}

// Loading never creates registry.json. Unlike save_settings, save_registry does not create the
// data folder either, so ensure_data_files has to run before the first save.
TEST_F(DataFolder, RegistryMissingIsEmptyAndStaysAbsent) {
  auto registry = manager::load_registry(app);
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_TRUE(registry->mods.empty());
  EXPECT_FALSE(std::filesystem::exists(registry_file));
  // Saving needs the data folder to exist.
  EXPECT_EQ(manager::save_registry(app, {}).error(), "No such file or directory (os error 2)");
}

TEST_F(DataFolder, RegistryTimestampsRoundTrip) {
  std::filesystem::create_directories(dir);
  // Times are written in UTC with no fraction or with 3, 6 or 9 digits, the fewest that lose
  // nothing: .5 becomes .500, and 1500 nanoseconds need all nine. Offsets are subtracted:
  // 01:20:30+02:00 is 23:20:30 on the day before, and 10:20:30-00:30 is 10:50:30.
  struct Case {
    std::string stored, written;
  } cases[] = {
      {"2026-03-01T10:20:30.5Z", "2026-03-01T10:20:30.500Z"},
      {"2026-03-01T10:20:30.0000015Z", "2026-03-01T10:20:30.000001500Z"},
      {"2026-03-01T10:20:30.000002Z", "2026-03-01T10:20:30.000002Z"},
      {"2026-03-01T10:20:30.000000000Z", "2026-03-01T10:20:30Z"},
      {"2026-03-01T01:20:30+02:00", "2026-02-28T23:20:30Z"},
      {"2026-03-01T10:20:30.123456789-00:30", "2026-03-01T10:50:30.123456789Z"},
  };
  for (const auto& c : cases) {
    manager::Registry registry{{record_at("a", c.stored)}};
    ASSERT_TRUE(manager::save_registry(app, registry));
    EXPECT_NE(read_file(registry_file).find("\"installedAt\": \"" + c.written + "\""),
              std::string::npos)
        << read_file(registry_file);
    // The reloaded record must equal the one in memory, so neither the change to UTC nor the
    // shortened fraction may lose a nanosecond.
    EXPECT_EQ(manager::load_registry(app).value(), registry);
  }
}

TEST_F(DataFolder, RegistryFileForm) {
  std::filesystem::create_directories(dir);
  manager::Registry registry{{record_at("a", "2026-01-02T03:04:05Z")}};
  // Shows that an empty list is written as [] on one line, not spread over two.
  registry.mods[0].installedPaths = {};
  ASSERT_TRUE(manager::save_registry(app, registry));
  EXPECT_EQ(read_file(registry_file),
            "{\n  \"mods\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Mod a\",\n"
            "      \"zipFile\": \"a.zip\",\n      \"installedAt\": \"2026-01-02T03:04:05Z\",\n"
            "      \"installedPaths\": [],\n      \"installRoot\": \"BepInEx/plugins/a\"\n"
            "    }\n  ]\n}");
}

TEST_F(DataFolder, RegistryReading) {
  std::filesystem::create_directories(dir);
  // The fields of one valid record without the braces, so that a case can add a key after them,
  // repeat the record or cut it short.
  const std::string rec =
      R"("id":"a","name":"A","zipFile":"a.zip","installedAt":"2026-01-02T03:04:05Z","installedPaths":["x"],"installRoot":"game-root")";
  // A container of the wrong kind is refused before its bracket is read, so {"mods":{}} fails at
  // column 8, the colon. A number is read first, so {"mods":[1]} fails at column 10, the digit
  // itself.
  struct Case {
    std::string stored;
    std::string error;  // empty: loads
    std::size_t count = 0;
  } cases[] = {
      {"{\"mods\":[{" + rec + ",\"addedLater\":{\"deep\":[1,2]}}]}", "", 1},
      {"{\"mods\":[{" + rec + "},{" + rec + "}]}", "", 2},  // duplicate ids load
      {R"({"mods":[["a","A","a.zip","2026-01-02T03:04:05Z",["x"],"game-root"]]})", "", 1},
      {"{}", "missing field `mods` at line 1 column 2"},
      {"\xEF\xBB\xBF{\"mods\":[]}", "expected value at line 1 column 1"},
      {"[]", "invalid length 0, expected struct Registry with 1 element at line 1 column 2"},
      {R"({"mods":[["a","A"]]})",
       "invalid length 2, expected struct InstalledRecord with 6 elements at line 1 column 18"},
      {R"({"mods":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"mods":[1]})",
       "invalid type: integer `1`, expected struct InstalledRecord at line 1 column 10"},
  };
  for (const auto& c : cases) {
    write_file(registry_file, c.stored);
    auto registry = manager::load_registry(app);
    if (c.error.empty()) {
      ASSERT_TRUE(registry) << c.stored << ": " << registry.error();
      EXPECT_EQ(registry->mods.size(), c.count);
    } else {
      ASSERT_FALSE(registry) << c.stored;
      EXPECT_EQ(registry.error(), c.error);
    }
  }
  // A key a later version added is dropped on the next save.
  write_file(registry_file, "{\"mods\":[{" + rec + ",\"addedLater\":1}]}");
  // The reader skips the unknown key and the record has no place for it, so one load and save is
  // enough to lose it.
  ASSERT_TRUE(manager::save_registry(app, manager::load_registry(app).value()));
  EXPECT_EQ(read_file(registry_file).find("addedLater"), std::string::npos);
  // A bad timestamp is refused by the date reader.
  write_file(registry_file, "{\"mods\":[{" + rec.substr(0, rec.find("2026")) + "yesterday\"}]}");
  // The record was cut just before its year, leaving the quote after installedAt open for
  // "yesterday". Only the refusal is checked, not its wording.
  EXPECT_FALSE(manager::load_registry(app));
}

}  // namespace
