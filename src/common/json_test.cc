/*
 * Pins down how the JSON reader and writer behave: exact error texts with their positions,
 * defaults for absent fields, number and string edge cases, and the bytes written. Small structs
 * get json::Record specialisations, whose name and field list drive both reading and writing. The
 * tests run inputs through read_text, whose errors carry a position, read_argument, whose errors
 * do not, the generic parse, or json::Arguments, and compare the value or the message. The
 * specialisations stand between two anonymous namespaces because they must be declared in a scope
 * that encloses json.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "testing.h"

namespace {

// Shaped like the settings file: one required key, three with defaults.
struct Prefs {
  // PrettyAndCompactBytes builds a Prefs by position, so these members must keep their order;
  // swapping two of the strings would still compile.
  std::string gamePath;
  std::string catalogUrl;
  std::string libraryPath;
  bool onboardingComplete = false;
};

// Shaped like the registry: a list of records with lists inside.
struct Entry {
  std::string id;
  std::vector<std::string> paths;
  // Optional in C++ only: the key itself is required in JSON, so null gives an empty optional
  // while a missing key is an error.
  std::optional<std::string> note;
};

struct Book {
  std::vector<Entry> mods;
};

// One field of each kind: required, defaulted, defaulted in an object only.
struct Release {
  std::string version;
  std::string notes;
  std::optional<std::string> file;
  std::string tag;
  // Lets FieldKindsInBothForms compare a whole record at once, so a wrong default in any field
  // fails the case.
  bool operator==(const Release&) const = default;
};

struct Numbers {
  // Must hold 18446744073709551615 exactly for the round-trip test, which a double could not.
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<std::uint64_t> maybe;
  // Holds whatever JSON stands under the key, so the round trip also covers nested arrays and
  // objects with no declared shape.
  json::Value extra;
};

}  // namespace

template <>
struct json::Record<Prefs> {
  // This text, not the C++ type name, appears in messages such as "expected struct Settings with 4
  // elements".
  static constexpr std::string_view name = "Settings";
  // The order here is the order of positions in the array form and of keys in written output. The
  // 4 in length errors counts all these fields, defaulted ones included. Without a callable, a
  // defaulted field here ends up as an empty string or false; catalogUrl gets its default from the
  // lambda.
  static constexpr auto fields = std::tuple{
      json::required("gamePath", &Prefs::gamePath),
      json::defaulted("catalogUrl", &Prefs::catalogUrl,
                      [] { return std::string("https://catalog.example"); }),
      json::defaulted("libraryPath", &Prefs::libraryPath),
      json::defaulted("onboardingComplete", &Prefs::onboardingComplete),
  };
};

template <>
struct json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      json::required("id", &Entry::id),
      json::required("paths", &Entry::paths),
      json::required("note", &Entry::note),
  };
};

template <>
struct json::Record<Book> {
  static constexpr std::string_view name = "Registry";
  // With a single field, a length error has to say "1 element" without the plural s, which
  // SingularElementCount checks.
  static constexpr auto fields = std::tuple{json::required("mods", &Book::mods)};
};

template <>
struct json::Record<Release> {
  static constexpr std::string_view name = "Release";
  // An object may omit file, but an array that ends before it is rejected. tag comes after file
  // and has a plain default, so ["1","n",null] may end there and leaves tag empty.
  static constexpr auto fields = std::tuple{
      json::required("version", &Release::version),
      json::defaulted("notes", &Release::notes),
      json::defaulted_in_object("file", &Release::file),
      json::defaulted("tag", &Release::tag),
  };
};

template <>
struct json::Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{
      json::required("count", &Numbers::count), json::defaulted("delta", &Numbers::delta),
      json::defaulted("ratio", &Numbers::ratio), json::defaulted("maybe", &Numbers::maybe),
      json::defaulted("extra", &Numbers::extra)};
};

namespace {

// A read that wrongly succeeds yields "ok", which matches no expected message, so the comparison
// fails with both texts shown and no absent error is read.
std::string error_of(const Result<Prefs>& r) { return r ? "ok" : r.error(); }

// ---- Conformance corpus -----------------------------------------------------------

TEST(JsonParse, ConformanceCorpus) {
  // The public JSONTestSuite cases live beside the project (CI has them); a
  // contributor's clone alone does not.
  auto dir =
      (testing_support::source_dir() / "../shared/testdata/json/test_parsing").lexically_normal();
  if (!std::filesystem::is_directory(dir))
    GTEST_SKIP() << "the JSON parsing cases are not here: " << dir.string();
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::string text = testing_support::read_file(entry.path());
    // Parsed before the name is looked at, so the i_ files go through the parser too.
    auto result = json::parse(text);
    ++seen;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
      // EXPECT_TRUE lets the test go on after a failure, so this check keeps the lines below from
      // using a value that is absent.
      if (result) {
        // What was read writes out and reads back to the same text.
        std::string once = json::write(*result, json::Style::Compact);
        auto again = json::parse(once);
        ASSERT_TRUE(again.has_value()) << name << ": " << once;
        // Compares two outputs, not output and input: spacing and number spelling in the file may
        // differ from the compact form, but a second pass must change nothing.
        EXPECT_EQ(json::write(*again, json::Style::Compact), once) << name;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name << " was accepted";
    }
    // i_ files may go either way; reaching here shows no crash or hang.
  }
  // Stops the test from passing on an empty or partly filled directory, where the loop would check
  // little or nothing.
  EXPECT_GT(seen, 300);
}

// ---- Record reader: errors and positions --------------------------------------------

struct ErrorCase {
  std::string text;
  // The complete message, compared for equality, so a change of wording or of one column fails the
  // case.
  std::string error;
};

TEST(JsonRecord, FileErrorsCarryPositions) {
  // Columns count bytes, and a scalar of the wrong type is reported at its last byte: in
  // {"gamePath": 5} the 5 is byte 14, and null in its place gives 17. A wrong array is reported
  // before its bracket, hence 13 although the bracket is byte 14. A duplicate fails at the end of
  // the second key, byte 26, whatever its value. Empty input gives column 0, and a byte order mark
  // is not skipped but rejected as a bad value.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{\"gamePath\":\"a\"}", "expected value at line 1 column 1"},
      {"{}", "missing field `gamePath` at line 1 column 2"},
      {"{\"gamePath\": 5}", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{\"gamePath\": null}", "invalid type: null, expected a string at line 1 column 17"},
      {"{\"gamePath\": 1.5}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 16"},
      {"{\"gamePath\": []}", "invalid type: sequence, expected a string at line 1 column 13"},
      {"{\"gamePath\":\"a\",\"onboardingComplete\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 42"},
      {"{\"gamePath\":\"a\",\"gamePath\":\"b\"}", "duplicate field `gamePath` at line 1 column 26"},
      {"{\n  \"gamePath\": 1\n}",
       "invalid type: integer `1`, expected a string at line 2 column 15"},
      {"[]", "invalid length 0, expected struct Settings with 4 elements at line 1 column 2"},
      {"[\"a\",\"b\",\"c\",true,\"e\"]", "trailing characters at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"{\"gamePath\":\"a\"} x", "trailing characters at line 1 column 18"},
      {"{\"gamePath\":\"a\"}\n\n{", "trailing characters at line 3 column 1"},
      {"{\"gamePath\":\"a\",}", "trailing comma at line 1 column 17"},
      {"{\"gamePath\" \"a\"}", "expected `:` at line 1 column 13"},
      {"{\"gamePath\":\"a\"", "EOF while parsing an object at line 1 column 15"},
      {"{\"gamePath\":\"a\" \"b\"", "expected `,` or `}` at line 1 column 17"},
      {"{\"gamePath\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"gamePath\":\"a", "EOF while parsing a string at line 1 column 14"},
      {"{\"gamePath\":tru}", "expected ident at line 1 column 16"},
      {"{\"gamePath\":x}", "expected value at line 1 column 13"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      // Unknown keys are read over but must still be valid JSON.
      {"{\"gamePath\":\"a\",\"other\":[1,2}", "expected `,` or `]` at line 1 column 29"},
      {"{\"gamePath\":\"a\",\"other\":{\"k\" 1}}", "expected `:` at line 1 column 30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(json::read_text<Prefs>(c.text)), c.error) << c.text;
  }
}

TEST(JsonRecord, ArgumentErrorsCarryNoPosition) {
  // The messages match those of read_text without the position, except for elements past the last
  // field. read_text stops at the first extra one with "trailing characters", while read_argument
  // counts them all, so six elements give "invalid length 6".
  const ErrorCase cases[] = {
      {"{\"gamePath\": 5}", "invalid type: integer `5`, expected a string"},
      {"{}", "missing field `gamePath`"},
      {"{\"gamePath\":\"a\",\"gamePath\":\"a\"}", "duplicate field `gamePath`"},
      {"[]", "invalid length 0, expected struct Settings with 4 elements"},
      {"[\"a\",\"b\",\"c\",true,\"e\",6]", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      {"{\"gamePath\":\"a\",\"libraryPath\":{}}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(json::read_argument<Prefs>(c.text)), c.error) << c.text;
  }
}

TEST(JsonRecord, SingularElementCount) {
  // An empty array stands for a Book with no fields given, not for an empty mods list, so it fails
  // on the first position.
  auto r = json::read_text<Book>("[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid length 0, expected struct Registry with 1 element at line 1 column 2");
  auto nested = json::read_text<Book>("{\"mods\":[{\"id\":\"a\",\"paths\":[]}]}");
  ASSERT_FALSE(nested);
  // Byte 30 is the closing brace of the inner object: a key is known to be absent only once its
  // object ends.
  EXPECT_EQ(nested.error(), "missing field `note` at line 1 column 30");
  auto wrong = json::read_text<Book>("{\"mods\":{}}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: map, expected a sequence at line 1 column 8");
}

TEST(JsonRecord, ObjectFormDefaultsAndUnknownKeys) {
  // Keys match by exact case. GamePath is therefore unknown and its 3 is skipped; a reader that
  // folded case would fail here with a duplicate field or a type error.
  auto r = json::read_text<Prefs>(
      "{\"extra\": {\"deep\": [1, {\"x\": null}]}, \"gamePath\": \"C:\\\\Games\\\\QM\", "
      "\"GamePath\": 3}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->gamePath, "C:\\Games\\QM");
  EXPECT_EQ(r->catalogUrl, "https://catalog.example");
  EXPECT_EQ(r->libraryPath, "");
  EXPECT_FALSE(r->onboardingComplete);
}

TEST(JsonRecord, ArrayFormByPosition) {
  // One element is enough, since the three fields after gamePath have defaults that also hold in
  // the array form.
  auto one = json::read_text<Prefs>("[\"g\"]");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->gamePath, "g");
  EXPECT_EQ(one->catalogUrl, "https://catalog.example");
  auto all = json::read_argument<Prefs>("[\"g\", \"c\", \"l\", true]");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->catalogUrl, "c");
  EXPECT_EQ(all->libraryPath, "l");
  EXPECT_TRUE(all->onboardingComplete);
  // From the outside in, the brackets are the Book by position, its mods list, and one Entry by
  // position, so "id", the path list and null land in id, paths and note.
  auto entry = json::read_text<Book>("[[[\"id\", [\"a/b\"], null]]]");
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_EQ(entry->mods.size(), 1u);
  EXPECT_EQ(entry->mods[0].paths, std::vector<std::string>{"a/b"});
  EXPECT_FALSE(entry->mods[0].note);
}

// An object may leave out any field but a required one; an array may end
// only before a field that takes its default there too.
TEST(JsonRecord, FieldKindsInBothForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `value`
    // Left empty and not looked at in cases that expect an error.
    Release value;
  };
  // The length in these messages is the position, from 0, of the first absent field that has no
  // default in an array, not the number of elements given. ["1"] has one element, yet notes at
  // position 1 takes its default and the reader stops at file, position 2, so it says "invalid
  // length 2". For [] it stops at version, position 0.
  const Case cases[] = {
      {R"({"version":"1"})", "", {"1", "", std::nullopt, ""}},
      {R"({"version":"1","file":null})", "", {"1", "", std::nullopt, ""}},
      {R"({"tag":"t","file":"f","notes":"n","version":"1"})", "", {"1", "n", "f", "t"}},
      {R"({"notes":"n"})", "missing field `version` at line 1 column 13", {}},
      {R"(["1","n",null])", "", {"1", "n", std::nullopt, ""}},
      {R"(["1","n","f","t"])", "", {"1", "n", "f", "t"}},
      {R"(["1","n"])",
       "invalid length 2, expected struct Release with 4 elements at line 1 column 9",
       {}},
      {R"(["1"])",
       "invalid length 2, expected struct Release with 4 elements at line 1 column 5",
       {}},
      {R"([])", "invalid length 0, expected struct Release with 4 elements at line 1 column 2", {}},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Release>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      // Spelled out because error_of takes only a Result<Prefs>.
      EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.text;
    }
  }
  // Written as an object with every key, whatever form it was read from.
  EXPECT_EQ(json::write(Release{"1", "", std::nullopt, ""}, json::Style::Compact),
            R"({"version":"1","notes":"","file":null,"tag":""})");
}

TEST(JsonRecord, UnknownKeysNestedDeeplyAreSkipped) {
  // Far beyond the 128 levels json::parse accepts, and deep enough that skipping with one nested
  // call per level could exhaust the stack.
  const std::size_t depth = 100000;
  std::string text = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"more\":" + std::string(depth, '{').replace(0, 0, "") + "";
  // Objects nest through keys: {"k":{"k":...}}.
  text = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"more\":";
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  // The known key comes last, so the reader must leave both skipped values at exactly the right
  // byte to find it.
  text += ",\"gamePath\":\"g\"}";
  auto r = json::read_text<Prefs>(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->gamePath, "g");
  // Parsing the same into a generic value stops at the nesting limit.
  EXPECT_FALSE(json::parse(text));
}

TEST(JsonRecord, UnknownKeysTakeAnyNumberTheSyntaxAllows) {
  // Read over, never converted: out-of-range values included.
  for (std::string number : {"1e400", "-1e400", "1e-400", "123456789012345678901234567890",
                             "-99999999999999999999999", "1E+999999999999999999999", "0.5e-9999"}) {
    SCOPED_TRACE(number);
    // Puts the number directly under an unknown key, then inside an array and an object there,
    // once before the known key and once after it.
    for (std::string text :
         {"{\"note\": " + number + ", \"gamePath\": \"g\"}",
          "{\"gamePath\": \"g\", \"more\": [" + number + ", {\"n\": " + number + "}]}"}) {
      auto r = json::read_text<Prefs>(text);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->gamePath, "g");
    }
  }
  // The syntax is still checked, and a known key's value still converted.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"note\": 1e, \"gamePath\": \"g\"}", "invalid number at line 1 column 12"},
      {"{\"note\": 01, \"gamePath\": \"g\"}", "invalid number at line 1 column 11"},
      {"{\"gamePath\": 1e400}", "number out of range at line 1 column 18"},
  };
  // 1e fails at byte 12, the comma where an exponent digit had to come; 01 fails at byte 11, the
  // digit after the leading zero. In the last case the range error wins over "invalid type",
  // though gamePath takes no number at all.
  for (const auto& c : cases) {
    auto r = json::read_text<Prefs>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// ---- Numbers ------------------------------------------------------------------

TEST(JsonNumbers, UnsignedLimits) {
  struct Case {
    std::string text;
    // Set when the read must succeed; empty when `error` must match.
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // The kind of number is settled before it is checked against u64. 18446744073709551616 is one
  // past the largest u64, so it counts as floating point and has the wrong type. 1.0 and 1e2 are
  // floating point by their spelling, although their values are whole. -5 stays an integer and
  // only its value is wrong, while -0 is floating point, as an integer cannot keep the sign of
  // zero.
  const Case cases[] = {
      {"0", 0, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"18446744073709551616",
       {},
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"1.0", {}, "invalid type: floating point `1.0`, expected u64"},
      {"1e2", {}, "invalid type: floating point `100.0`, expected u64"},
      {"-5", {}, "invalid value: integer `-5`, expected u64"},
      {"-0", {}, "invalid type: floating point `-0.0`, expected u64"},
      {"\"12\"", {}, "invalid type: string \"12\", expected u64"},
      {"null", {}, "invalid type: null, expected u64"},
      {"01", {}, "invalid number"},
      {"1e999", {}, "number out of range"},
      // Exponents at the ends of the 64-bit range, beside the digits' own scale.
      {"2e9223372036854775807", {}, "number out of range"},
      {"20e9223372036854775806", {}, "number out of range"},
  };
  // The last two cases have the same value, 2 times ten to the power 9223372036854775807. Moving
  // the extra digit of 20 into the exponent must not wrap it to a negative number, which would
  // read as zero.
  for (const auto& c : cases) {
    auto r = json::read_argument<std::uint64_t>(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonNumbers, SignedAndDouble) {
  EXPECT_EQ(*json::read_argument<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  // 2^63 still fits u64, so it is reported as an integer with a bad value. The negative number in
  // the next check, one below the i64 minimum, fits neither 64-bit type and is reported as
  // floating point.
  EXPECT_EQ(json::read_argument<std::int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::read_argument<std::int64_t>("-9223372036854775809").error(),
            "invalid type: floating point `-9.223372036854776e18`, expected i64");
  EXPECT_EQ(*json::read_argument<double>("1e-400"), 0.0);  // underflow reads as zero
  // The two digits after the point push the exponent two below the smallest signed 64-bit number,
  // so the sum must not wrap to a huge positive exponent.
  EXPECT_EQ(*json::read_argument<double>("0.01e-9223372036854775808"), 0.0);
  EXPECT_EQ(*json::read_argument<double>("-12"), -12.0);
  // Overflow fails whatever the sign, unlike underflow, which gives zero.
  EXPECT_EQ(json::read_argument<double>("-1e400").error(), "number out of range");
}

TEST(JsonNumbers, DoubleText) {
  // Whole values keep a ".0", so the text reads back as floating point and not as an integer. The
  // table pins both ends of the switch to exponent form: 1e15 is written out in full but 1e16 is
  // not, and 0.0001 is but 1.5e-7 is not.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {-0.0, "-0.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::write(value, json::Style::Compact), text);
    // -0.0 equals 0.0 when doubles are compared, so a lost sign would go unnoticed here; the text
    // comparison above is what checks it.
    EXPECT_EQ(*json::read_argument<double>(text), value) << text;
  }
  // JSON has no spelling for infinity, so null takes its place.
  EXPECT_EQ(json::write(std::numeric_limits<double>::infinity(), json::Style::Compact), "null");
}

// ---- Strings ------------------------------------------------------------------

TEST(JsonStrings, EscapesAndUtf8) {
  struct Case {
    std::string text;
    std::string value;  // empty with an error
    std::string error;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", ""},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD", ""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      {"\"\xF0\x9F\x98\x80 kept\"", "\xF0\x9F\x98\x80 kept", ""},
      {R"("\ud800")", "", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\x")", "", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "", "invalid escape at line 1 column 7"},
      {"\"\xC0\xAF\"", "", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "", "invalid unicode code point at line 1 column 5"},
      {"\"tab\there\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<std::string>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonStrings, WriterEscapesOnlyWhatItMust) {
  std::string s = "q\"b\\n\n\t\r\b\f\x01\x1F/\xC3\xA9\xF0\x9F\x98\x80\x7F";
  EXPECT_EQ(json::write(s, json::Style::Compact),
            "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f/\xC3\xA9\xF0\x9F\x98\x80\x7F\"");
  EXPECT_EQ(*json::read_text<std::string>(json::write(s, json::Style::Pretty)), s);
}

// ---- Writer ------------------------------------------------------------------

TEST(JsonWriter, PrettyAndCompactBytes) {
  // An empty list stays on one line as [] even in the pretty form.
  EXPECT_EQ(json::write(Book{}, json::Style::Pretty), "{\n  \"mods\": []\n}");
  EXPECT_EQ(json::write(Book{}, json::Style::Compact), "{\"mods\":[]}");

  // The first entry has paths and no note, the second a note and no paths, so each of the two
  // members is written both filled and empty.
  Book book{{Entry{"a", {"x/1", "x/2"}, std::nullopt}, Entry{"b", {}, "n"}}};
  EXPECT_EQ(json::write(book, json::Style::Pretty),
            "{\n"
            "  \"mods\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"paths\": [\n"
            "        \"x/1\",\n"
            "        \"x/2\"\n"
            "      ],\n"
            "      \"note\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"paths\": [],\n"
            "      \"note\": \"n\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(
      json::write(book, json::Style::Compact),
      R"({"mods":[{"id":"a","paths":["x/1","x/2"],"note":null},{"id":"b","paths":[],"note":"n"}]})");

  // libraryPath equals its default here and is still written.
  Prefs prefs{"C:\\G", "u", "", true};
  EXPECT_EQ(json::write(prefs, json::Style::Compact),
            R"({"gamePath":"C:\\G","catalogUrl":"u","libraryPath":"","onboardingComplete":true})");
  auto back = json::read_text<Prefs>(json::write(prefs, json::Style::Pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->gamePath, prefs.gamePath);
  EXPECT_TRUE(back->onboardingComplete);
}

TEST(JsonWriter, NumbersAndValuesRoundTrip) {
  // ratio is given as the integer 2 and comes out as 2.0, because its member is a double. Inside
  // extra a number keeps the kind it was read with, so -1 gets no ".0".
  auto r = json::read_text<Numbers>(
      R"({"count": 18446744073709551615, "delta": -3, "ratio": 2, "maybe": null,
          "extra": {"a": [true, false, null, 1.5, -1, "s"], "b": {}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(json::write(*r, json::Style::Compact),
            R"({"count":18446744073709551615,"delta":-3,"ratio":2.0,"maybe":null,)"
            R"("extra":{"a":[true,false,null,1.5,-1,"s"],"b":{}}})");
  EXPECT_EQ(json::write(json::Value{}, json::Style::Pretty), "null");
}

// ---- Generic values and arguments ----------------------------------------------------

TEST(JsonParse, NestingLimit) {
  // 128 open arrays are the most that parse accepts. The 129th bracket fails at once, hence column
  // 129, even though the closing brackets would balance.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, ValueAccess) {
  // A repeated key is accepted in a generic value, unlike a known key in the record reader, which
  // fails with "duplicate field".
  auto v = json::parse(R"({"a": "x", "b": [1], "a": "y"})");
  ASSERT_TRUE(v) << v.error();
  // Ends the test on a null pointer, which the next line would dereference.
  ASSERT_NE(v->get("a"), nullptr);
  EXPECT_EQ(*v->get("a")->as_string(), "y");  // the last of a repeated key
  ASSERT_NE(v->get("b")->as_array(), nullptr);
  EXPECT_EQ(v->get("b")->as_array()->size(), 1u);
  EXPECT_EQ(v->get("c"), nullptr);
  EXPECT_EQ(json::parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::parse("[1 2]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(json::parse("[").error(), "EOF while parsing a list at line 1 column 1");
}

TEST(JsonArguments, MembersKeepTheirText) {
  // Each value is kept as its raw text: the spaces inside the settings array survive, while those
  // around a value do not. A repeated name keeps the last text, so n gives 8.
  auto args = json::Arguments::parse(R"({"id": "x", "settings": [ "g" , 1 ], "n": 7, "n": 8})");
  EXPECT_EQ(args.find("id"), std::optional<std::string_view>("\"x\""));
  EXPECT_EQ(args.find("settings"), std::optional<std::string_view>("[ \"g\" , 1 ]"));
  EXPECT_EQ(args.find("n"), std::optional<std::string_view>("8"));
  EXPECT_EQ(args.find("missing"), std::nullopt);
  // The kept text is complete JSON by itself, so it can go straight to read_argument with the type
  // wanted for that one member.
  EXPECT_EQ(*json::read_argument<std::uint64_t>(*args.find("n")), 8u);

  // Anything but a valid object gives no members at all.
  for (std::string_view text : {"[1]", "null", "", "{\"a\":1", "{\"a\":1} x"}) {
    // In the last two texts the member a is complete before the fault, a missing brace or the
    // stray x, and it still must not be found.
    EXPECT_EQ(json::Arguments::parse(text).find("a"), std::nullopt) << text;
  }
}

}  // namespace
