// nexus_links.json against real files in the test process's own data folder.
#include "listing/nexus_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing.h"

namespace {

using nexus::NexusLink;
using nexus::NexusLinksFile;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Points XDG_DATA_HOME at a scratch folder, so the code under test finds its data folder there and
// not in the user's home.
class LinksFile : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of xdg and file below use it, and members are
  // built in the order they are declared.
  TempDir tmp;
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "data").string()};
  manager::AppHandle app;
  // Spelled out by hand and not taken from nexus_links_path, so a change of folder or file name
  // makes these tests fail.
  std::filesystem::path file =
      tmp / "data" / "com.varnu.quillmarsh-mod-manager" / "nexus_links.json";
};

// The check on the parent folder is the stricter one: loading must not even create the data
// folder, which only a save does.
TEST_F(LinksFile, MissingFileIsNoLinksAndCreatesNothing) {
  auto links = nexus::load_nexus_links(app);
  ASSERT_TRUE(links) << links.error();
  EXPECT_TRUE(links->links.empty());
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(LinksFile, SaveWritesEveryKeyAndLoadsBack) {
  NexusLinksFile links;
  // The values follow the declaration order of NexusLink. The four file ids are 1, 2, 3 and 4, so
  // two fields swapped in the record would show up in the expected text.
  links.links["cool-mod"] = NexusLink{42,
                                      "Q\"uo\\te Ünï",
                                      "1.0",
                                      "d",
                                      1,
                                      2,
                                      "abc",
                                      3,
                                      "1.1",
                                      "e",
                                      4,
                                      true,
                                      "2026-01-02T03:04:05+00:00",
                                      "manual"};
  // Added second but expected first in the file, because the map sorts "b" before "cool-mod". Its
  // empty texts, zeros and false must be written out too, not left out as defaults.
  links.links["b"] = NexusLink{7, "B", "", "", 0, 0, "", 0, "", "", 0, false, "", "md5"};
  ASSERT_TRUE(nexus::save_nexus_links(app, links));
  // Compares the exact bytes: two-space indent, fields in record order, quote and backslash
  // escaped, letters outside ASCII written as they are, and no line end after the last brace.
  EXPECT_EQ(
      read_file(file),
      "{\n  \"links\": {\n    \"b\": {\n      \"nexusModId\": 7,\n      \"nexusName\": \"B\",\n"
      "      \"trackedVersion\": \"\",\n      \"trackedUpdatedAt\": \"\",\n      "
      "\"trackedFileId\": 0,\n"
      "      \"acknowledgedFileId\": 0,\n      \"localMd5\": \"\",\n      \"matchedFileId\": 0,\n"
      "      \"remoteVersion\": \"\",\n      \"remoteUpdatedAt\": \"\",\n      \"remoteFileId\": "
      "0,\n"
      "      \"updateAvailable\": false,\n      \"lastCheckedAt\": \"\",\n      \"linkSource\": "
      "\"md5\"\n"
      "    },\n    \"cool-mod\": {\n      \"nexusModId\": 42,\n      \"nexusName\": "
      "\"Q\\\"uo\\\\te Ünï\",\n"
      "      \"trackedVersion\": \"1.0\",\n      \"trackedUpdatedAt\": \"d\",\n      "
      "\"trackedFileId\": 1,\n"
      "      \"acknowledgedFileId\": 2,\n      \"localMd5\": \"abc\",\n      \"matchedFileId\": "
      "3,\n"
      "      \"remoteVersion\": \"1.1\",\n      \"remoteUpdatedAt\": \"e\",\n      "
      "\"remoteFileId\": 4,\n"
      "      \"updateAvailable\": true,\n      \"lastCheckedAt\": \"2026-01-02T03:04:05+00:00\",\n"
      "      \"linkSource\": \"manual\"\n    }\n  }\n}");
  auto back = nexus::load_nexus_links(app);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, links);

  // Saving an empty set over the full file must leave nothing of the old links; an empty map
  // prints as {} on one line even in the pretty style.
  ASSERT_TRUE(nexus::save_nexus_links(app, {}));
  EXPECT_EQ(read_file(file), "{\n  \"links\": {}\n}");
}

TEST_F(LinksFile, ReadsLenientlyWhereTheFormatAllows) {
  struct Case {
    std::string text;
    NexusLinksFile want;
  };
  // What a link holds when the file gives just the two required fields: 5 and "N" are read, the
  // rest keep their defaults.
  NexusLink minimal{5, "N", "", "", 0, 0, "", 0, "", "", 0, false, "", ""};
  // Unknown keys are skipped both beside "links" and inside a link. When "m" appears twice, the
  // link with id 5 replaces the one with id 1. A link may also be an array, as short as its two
  // required fields or as long as all fourteen.
  const Case cases[] = {
      {"{}", {}},
      {R"( {"links":{}} )", {}},
      {R"({"version":3,"other":{"x":[1,{}]},"links":{"m":{"nexusName":"N","nexusModId":5,"extra":null}}})",
       {{{"m", minimal}}}},
      {R"({"links":{"m":{"nexusModId":1,"nexusName":"old"},"m":{"nexusModId":5,"nexusName":"N"}}})",
       {{{"m", minimal}}}},
      {R"({"links":{"m":[5,"N"]}})", {{{"m", minimal}}}},
      // The array forms: fields by position, ending after the required ones.
      {"[]", {}},
      {R"([{"m":[5,"N"]}])", {{{"m", minimal}}}},
      {R"({"links":{"m":[5,"N","1.0","d",1,2,"abc",3,"1.1","e",4,true,"t","name"]}})",
       {{{"m", NexusLink{5, "N", "1.0", "d", 1, 2, "abc", 3, "1.1", "e", 4, true, "t", "name"}}}}},
  };
  for (const Case& c : cases) {
    write_file(file, c.text);
    auto got = nexus::load_nexus_links(app);
    ASSERT_TRUE(got) << c.text << "\n" << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(LinksFile, RefusesInvalidContent) {
  // Pairs a file's text with the reader's message, without prefix and position. A repeated field
  // of a record is an error, unlike a repeated mod id in the links map. Numbers are not converted:
  // "123", 12.0 and -1 are all refused as an id. An array link with fifteen elements fails on the
  // one left over, and one with a single element lacks the required name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {R"({"links":null})", "invalid type: null, expected a map"},
      {R"({"links":[]})", "invalid type: sequence, expected a map"},
      {R"({"links":{},"links":{}})", "duplicate field `links`"},
      {R"({"links":{"m":{}}})", "missing field `nexusModId`"},
      {R"({"links":{"m":{"nexusModId":1}}})", "missing field `nexusName`"},
      {R"({"links":{"m":{"nexusModId":"123","nexusName":"N"}}})",
       "invalid type: string \"123\", expected u64"},
      {R"({"links":{"m":{"nexusModId":12.0,"nexusName":"N"}}})",
       "invalid type: floating point `12.0`, expected u64"},
      {R"({"links":{"m":{"nexusModId":-1,"nexusName":"N"}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"links":{"m":{"nexusModId":null,"nexusName":"N"}}})",
       "invalid type: null, expected u64"},
      {R"({"links":{"m":{"nexusModId":1,"nexusName":null}}})",
       "invalid type: null, expected a string"},
      {R"({"links":{"m":{"nexusModId":1,"nexusName":"N","updateAvailable":1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"links":{"m":{"nexusModId":1,"nexusName":"N","localMd5":"a","localMd5":"a"}}})",
       "duplicate field `localMd5`"},
      {"{} x", "trailing characters"},
      {R"({"links":{"m":[5,"N","","",0,0,"",0,"","",0,false,"","",0]}})", "trailing characters"},
      {R"({"links":{"m":[5]}})", "invalid length 1, expected struct NexusLink with 14 elements"},
      {"[{},1]", "trailing characters"},
  };
  for (const auto& [text, want] : cases) {
    write_file(file, text);
    auto got = nexus::load_nexus_links(app);
    ASSERT_FALSE(got) << text;
    // Cuts the message at " at line " so that the cases need not state positions. If that text is
    // absent, find gives npos and substr keeps the whole message.
    EXPECT_EQ(got.error().substr(0, got.error().find(" at line ")),
              "Invalid nexus_links.json: " + want)
        << text;
  }
  // Bytes that are not UTF-8 are a read failure, without the prefix.
  write_file(file, "{\"links\":{\"\xFF\":[1,\"N\"]}}");
  // The read step fails before the JSON reader sees the text, and load_nexus_links passes that
  // error on as it is.
  EXPECT_EQ(nexus::load_nexus_links(app).error(), "stream did not contain valid UTF-8");
  // A folder in the file's place is refused as every other kind but a file is.
  std::filesystem::remove(file);
  // The file had to be removed first, since a folder cannot be created under a name that a file
  // still holds.
  std::filesystem::create_directory(file);
  EXPECT_EQ(nexus::load_nexus_links(app).error(), "'" + file.string() + "' is not a regular file");
}

TEST_F(LinksFile, RemoveLink) {
  // With no file, removing creates one without links.
  ASSERT_TRUE(nexus::remove_nexus_link(app, "nothing"));
  EXPECT_EQ(read_file(file), "{\n  \"links\": {}\n}");

  write_file(file, R"({"junk":1,"links":{"a":[1,"A"],"b":[2,"B"]}})");
  // Removing an id that is not there still succeeds and still rewrites the file, which is why
  // "junk" is gone below although both links stay.
  ASSERT_TRUE(nexus::remove_nexus_link(app, "A"));  // ids compare exactly
  EXPECT_EQ(nexus::load_nexus_links(app)->links.size(), 2u);
  EXPECT_EQ(read_file(file).find("junk"), std::string::npos);  // unknown keys do not survive a save
  ASSERT_TRUE(nexus::remove_nexus_link(app, "a"));
  auto left = nexus::load_nexus_links(app);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->links.size(), 1u);
  EXPECT_EQ(left->links.count("b"), 1u);

  // A file that does not load is left as it is.
  write_file(file, "{broken");
  // The load fails first, so the call returns before the save; saving here would replace the
  // broken text with an empty set of links.
  EXPECT_FALSE(nexus::remove_nexus_link(app, "b"));
  EXPECT_EQ(read_file(file), "{broken");
}

TEST(NexusModUrl, PagePathOfTheGame) {
  EXPECT_EQ(nexus::nexus_mod_url(42), "https://www.nexusmods.com/quillmarsh/mods/42");
  // The largest 64-bit unsigned value must print in full, with no sign and no loss of digits.
  EXPECT_EQ(nexus::nexus_mod_url(18446744073709551615u),
            "https://www.nexusmods.com/quillmarsh/mods/18446744073709551615");
}

}  // namespace
