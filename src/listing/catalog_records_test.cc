// The catalogue service's records: reading both forms, refusals with their
// messages, and the writer of the mod list.
#include "listing/catalog_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using catalog::AppRelease;
using catalog::CatalogArtifact;
using catalog::CatalogFile;
using catalog::CatalogMod;

// The nine members stand in the order the writer uses, with no spaces, because the writer test
// compares this text byte for byte. Reordering or spacing them would break that test even though
// the reader tests would still pass.
const std::string kMod =
    R"({"id":"a","name":"A","latestVersion":"1.0","changelog":"c","filename":"a.zip",)"
    R"("sha256":"ab","sizeBytes":5,"downloadUrl":"https://x/a.zip","publishedAt":"t"})";
// The values are positional and must stay in step with kMod, since this is the record that text is
// expected to read as.
const CatalogMod kModRecord{"a", "A", "1.0", "c", "a.zip", "ab", 5, "https://x/a.zip", "t"};

// A mod object with the members given, plus whatever required ones are missing.
std::string mod_with(std::string extra) {
  // sizeBytes is left to the caller although the reader requires it, and changelog and publishedAt
  // are left out as well. The fixed part ends in a comma, so `extra` must hold at least one
  // member. Naming a member already given here, such as name, makes a duplicate-field case.
  return R"({"id":"a","name":"A","latestVersion":"1","filename":"f","sha256":"s",)"
         R"("downloadUrl":"u",)" +
         extra + "}";
}

// Success cases for the whole file, in object and array form. Members the reader does not know are
// skipped, however deeply they nest, and a null or absent app both read as no release.
TEST(CatalogFileReader, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    CatalogFile want;
  };
  // Array elements are taken by position, so [[],null] is the mods and then the app. A mod array
  // may stop after its eighth element, which leaves publishedAt empty. 18446744073709551615 is the
  // largest 64-bit unsigned value and has to arrive exactly, not rounded through a floating-point
  // number.
  const Case cases[] = {
      {"{}", {}},
      {R"({"mods":[]})", {}},
      {R"( {"app":null,"mods":[]} )", {}},
      {R"({"other":{"deep":[1,{"x":[null,true]}]},"mods":[)" + kMod + R"(],"more":"x"})",
       {{kModRecord}, std::nullopt}},
      {R"([[],null])", {}},
      // Two entries with one id stay, in document order; forms may be mixed.
      {R"({"mods":[)" + kMod + R"(,["a","B","2","","b.zip","cd",7,"u"]]})",
       {{kModRecord, {"a", "B", "2", "", "b.zip", "cd", 7, "u", ""}}, std::nullopt}},
      {R"({"mods":[["a","B","2","","b.zip","cd",7,"u","p"]]})",
       {{{"a", "B", "2", "", "b.zip", "cd", 7, "u", "p"}}, std::nullopt}},
      // Absent changelog and publishedAt are empty; keys are case-sensitive.
      {R"({"mods":[)" + mod_with(R"("sizeBytes":0,"ID":"x","latest_version":"9")") + "]}",
       {{{"a", "A", "1", "", "f", "s", 0, "u", ""}}, std::nullopt}},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":18446744073709551615)") + "]}",
       {{{"a", "A", "1", "", "f", "s", 18446744073709551615u, "u", ""}}, std::nullopt}},
      {R"({"app":{"version":"0.2.0"}})",
       {{}, AppRelease{"0.2.0", "", std::nullopt, std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto got = catalog::read_catalog_file(c.text);
    // ASSERT ends the test here because the next line dereferences the result. The streamed
    // got.error() is evaluated only when the check fails.
    ASSERT_TRUE(got) << c.text << "\n" << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The sizeBytes cases separate three kinds of bad number: -1 is still an integer but an invalid
// value, while 12.0 and 1e3 are floating point and so the wrong type even though they are whole.
// One past the 64-bit maximum, and -0, are also reported as floating point.
TEST(CatalogFileReader, RefusesWithMessage) {
  // Lengths in array errors count defaulted elements. ["a","B","2"] holds three; the absent
  // changelog is filled in as the fourth, then the absent filename fails with length 4. Likewise
  // [] as a whole document gives length 1, as the mods are defaulted and the app is not. A
  // repeated key is refused at its closing quote, before its value is read: the second "mods" ends
  // at column 17, and "name":5 reports the duplicate, not the wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct CatalogFile at line 1 column 1"},
      {R"({"mods":[],"mods":[]})", "duplicate field `mods` at line 1 column 17"},
      {R"({"mods":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"mods":[null]})", "invalid type: null, expected struct CatalogMod at line 1 column 13"},
      {"[]", "invalid length 1, expected struct CatalogFile with 2 elements at line 1 column 2"},
      {"[[]]", "invalid length 1, expected struct CatalogFile with 2 elements at line 1 column 4"},
      {"[[],null,1]", "trailing characters at line 1 column 10"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1,"changelog":"x","changelog":"x")") + "]}",
       "duplicate field `changelog`"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1,"changelog":null)") + "]}",
       "invalid type: null, expected a string"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1,"publishedAt":null)") + "]}",
       "invalid type: null, expected a string"},
      {R"({"mods":[{"id":"a","latestVersion":"1"}]})", "missing field `name`"},
      {R"({"mods":[{"id":"a","name":"A","latestVersion":"1","filename":"f","sha256":"s"}]})",
       "missing field `sizeBytes`"},
      {R"({"mods":[{"id":"a","name":"A","latestVersion":"1","filename":"f","sha256":"s","sizeBytes":1}]})",
       "missing field `downloadUrl`"},
      {R"({"mods":[[]]})", "invalid length 0, expected struct CatalogMod with 9 elements"},
      {R"({"mods":[["a","B","2"]]})",
       "invalid length 4, expected struct CatalogMod with 9 elements"},
      {R"({"mods":[["a","B","2","","b.zip","cd",7,"u","p","x"]]})", "trailing characters"},
      {R"({"mods":[["a","B","2","","b.zip","cd",7,"u","p",]]})", "trailing comma"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":-1)") + "]}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":18446744073709551616)") + "]}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":12.0)") + "]}",
       "invalid type: floating point `12.0`, expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1e3)") + "]}",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":-0)") + "]}",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":"12")") + "]}",
       "invalid type: string \"12\", expected u64"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1,"name":5)") + "]}", "duplicate field `name`"},
      {R"({"mods":[)" + mod_with(R"("sizeBytes":1)") + "]", "EOF while parsing an object"},
      {R"({"app":5})", "invalid type: integer `5`, expected struct AppRelease at line 1 column 8"},
      {R"({"mods":[],"app":{}})", "missing field `version`"},
  };
  for (const auto& [text, want] : cases) {
    auto got = catalog::read_catalog_file(text);
    // An unexpected success must stop the test, because the checks below call error(), which needs
    // a failed result.
    ASSERT_FALSE(got) << text;
    // Where the case gives no position, only the message is checked.
    if (want.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got.error(), want) << text;
    } else {
      // Cuts the message at its position suffix before comparing, so the text in front must match
      // in full, not merely as a prefix.
      EXPECT_EQ(got.error().substr(0, got.error().find(" at line ")), want) << text;
      // Without a suffix the cut above would keep the whole message and could still match, so its
      // presence is checked separately.
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

// A document of null is a successful read that yields no release, which differs from a failed
// read.
TEST(AppReleaseReader, ReadsOptionalRelease) {
  const CatalogArtifact setup{"Setup.exe", "AB", 3, "https://x/s"};
  // The same artifact as `setup`, in object form; the two must be changed together. The upper-case
  // digest shows that the reader keeps the text's case.
  const std::string setup_json =
      R"({"filename":"Setup.exe","sha256":"AB","sizeBytes":3,"downloadUrl":"https://x/s"})";
  struct Case {
    std::string text;
    std::optional<AppRelease> want;
  };
  // "Version" is ignored as an unknown key, so its "9" must not replace "0.2". A null publishedAt,
  // installer or portable reads as absent. One case mixes forms, with the installer as an object
  // and the portable build as an array.
  const Case cases[] = {
      {"null", std::nullopt},
      {" \n null \r\n", std::nullopt},
      {R"({"version":"0.2"})", AppRelease{"0.2", "", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"Version":"9","version":"0.2","publishedAt":null,"installer":null,"portable":null})",
       AppRelease{"0.2", "", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"version":"0.2","changelog":"n","publishedAt":"p","installer":)" + setup_json +
           R"(,"portable":["p.zip","cd",18446744073709551615,"u"]})",
       AppRelease{"0.2", "n", "p", setup,
                  CatalogArtifact{"p.zip", "cd", 18446744073709551615u, "u"}}},
      {R"(["0.2","",null,null,null])",
       AppRelease{"0.2", "", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto got = catalog::read_app_release(c.text);
    ASSERT_TRUE(got) << c.text << "\n" << got.error();
    // The outer result was checked above; *got is itself optional, so this comparison also covers
    // the case where no release is expected.
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(AppReleaseReader, RefusesWithMessage) {
  // changelog may be left out but not given as null, unlike publishedAt. In array form it is
  // defaulted too: ["1"] has one element, changelog counts as the second, and the missing
  // publishedAt fails with length 2. When several members are absent the first in declaration
  // order is named, so an installer holding only sizeBytes reports filename.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"nul", "EOF while parsing a value"},
      {"nope", "expected ident"},
      {R"("0.2")", "invalid type: string \"0.2\", expected struct AppRelease"},
      {R"({"changelog":"x"})", "missing field `version`"},
      {R"({"version":"1","changelog":null})", "invalid type: null, expected a string"},
      {R"({"version":"1","installer":null,"installer":null})", "duplicate field `installer`"},
      {"[]", "invalid length 0, expected struct AppRelease with 5 elements"},
      {R"(["1"])", "invalid length 2, expected struct AppRelease with 5 elements"},
      {R"(["1",""])", "invalid length 2, expected struct AppRelease with 5 elements"},
      {R"(["1","",null])", "invalid length 3, expected struct AppRelease with 5 elements"},
      {R"(["1","",null,null])", "invalid length 4, expected struct AppRelease with 5 elements"},
      {R"(["1","",null,null,null,null])", "trailing characters"},
      {R"({"version":"1","installer":{"filename":"f","sizeBytes":1,"downloadUrl":"u"}})",
       "missing field `sha256`"},
      {R"({"version":"1","installer":{"sizeBytes":1}})", "missing field `filename`"},
      {R"({"version":"1","portable":["f","s",1]})",
       "invalid length 3, expected struct CatalogArtifact with 4 elements"},
      {R"({"version":"1","portable":["f","s","1","u"]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"version":"1","portable":["f","s",1.5,"u"]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":"1","portable":["f","s",-2,"u"]})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"version":"1","portable":["f","s",18446744073709551616,"u"]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"version":"1","installer":{"filename":"f","sha256":"s","sizeBytes":1e2,"downloadUrl":"u"}})",
       "invalid type: floating point `100.0`, expected u64"},
  };
  for (const auto& [text, want] : cases) {
    auto got = catalog::read_app_release(text);
    ASSERT_FALSE(got) << text;
    // Positions are dropped here and not checked at all; the cases above carry the message alone.
    EXPECT_EQ(got.error().substr(0, got.error().find(" at line ")), want) << text;
  }
}

// Pins the exact output text first, then reads it back, so an error shared by writer and reader
// cannot hide behind a matching round trip.
TEST(CatalogModWriter, WritesCompactRecordsInDeclarationOrder) {
  EXPECT_EQ(catalog::write_catalog_mods({}), "[]");
  // Picks characters that need different treatment: the newline, quote and control character are
  // escaped, while the slash and the non-ASCII letters are written as they are. Hex escapes in C++
  // take every hex digit that follows, so \x01 stands last. The empty texts and the zero show that
  // such members are still written.
  CatalogMod tricky{"t", "Line\nQuote\"Ünï/\x01", "", "", "", "", 0, "", ""};
  EXPECT_EQ(catalog::write_catalog_mods({kModRecord, tricky}),
            "[" + kMod +
                R"(,{"id":"t","name":"Line\nQuote\"Ünï/\u0001","latestVersion":"","changelog":"",)"
                R"("filename":"","sha256":"","sizeBytes":0,"downloadUrl":"","publishedAt":""}])");
  // What is written reads back as the same records.
  auto back = catalog::read_catalog_file(R"({"mods":)" +
                                         catalog::write_catalog_mods({kModRecord, tricky}) + "}");
  ASSERT_TRUE(back) << back.error();
  // Order counts in this comparison, so the records must come back in the sequence they were
  // written.
  EXPECT_EQ(back->mods, (std::vector<CatalogMod>{kModRecord, tricky}));
}

}  // namespace
