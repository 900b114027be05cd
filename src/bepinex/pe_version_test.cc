// The version resource reader on images made by the test PE writer, whole
// and damaged.
#include "bepinex/pe_version.h"

#include <gtest/gtest.h>

#include "bepinex/test_pe_writer.h"
#include "testing.h"

namespace {

using bepinex::pe_product_version;
using bepinex::testing::build_pe;
using bepinex::testing::PeOptions;

// The expected value is an optional, so an empty ProductVersion, which reads as "", stays distinct
// from a missing one, which reads as none. Keys match by exact case. The writer widens the Latin-1
// byte 0xE9 to one UTF-16 unit, which must come back as the two UTF-8 bytes of U+00E9.
TEST(PeVersion, ReadsProductVersionOfTheFirstStringTable) {
  struct Case {
    std::string name;
    PeOptions options;
    std::optional<std::string> version;
  } cases[] = {
      {"PE32+",
       {.strings = {{{"FileVersion", "1.0"}, {"ProductVersion", "6.0.0-be.754+abc"}}}},
       "6.0.0-be.754+abc"},
      {"PE32", {.strings = {{{"ProductVersion", "6.0.0-be.1"}}}, .pe32 = true}, "6.0.0-be.1"},
      {"other language table",
       {.strings = {{{"ProductVersion", "2.0"}}}, .string_table_key = "000004b0"},
       "2.0"},
      {"empty value", {.strings = {{{"ProductVersion", ""}}}}, ""},
      {"Latin-1 text", {.strings = {{{"ProductVersion", "1.0 \xe9"}}}}, "1.0 \u00e9"},
      {"key differs in case", {.strings = {{{"productversion", "1.0"}}}}, std::nullopt},
      {"no ProductVersion", {.strings = {{{"FileVersion", "1.0"}}}}, std::nullopt},
      {"no version resource", {.strings = std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pe_product_version(build_pe(c.options)), c.version) << c.name;
}

// Covers empty input, a signature with nothing after it, zeros without a signature, and bytes that
// begin as a zip does.
TEST(PeVersion, NotAPeImage) {
  for (std::string bytes : {std::string(), std::string("MZ"), std::string(4096, '\0'),
                            std::string("PK\3\4") + std::string(200, 'x')})
    EXPECT_EQ(pe_product_version(bytes), std::nullopt);
}

// Every truncation and every single-byte change of a good image is read
// without going outside the bytes (the sanitizer builds check that); the
// version is either right or absent.
TEST(PeVersion, DamagedImagesGiveNoneOrTheVersion) {
  const std::string good = bepinex::testing::build_pe_with_version("6.0.0-be.754");
  // A cut that removes only the zero padding after the resource data can leave the version
  // readable, so a result is allowed but must be the full text.
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto v = pe_product_version(std::string_view(good).substr(0, len));
    if (v) {
      EXPECT_EQ(*v, "6.0.0-be.754") << len;
    }
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (unsigned char value : {0x00, 0x7f, 0xff}) {
      // A fresh copy for each value keeps one damaged byte per image.
      std::string bad = good;
      bad[at] = static_cast<char>(value);
      auto v = pe_product_version(bad);
      if (v) {
        // The changed byte may lie in the version text itself, so only the length is bounded: 0xff
        // in the high byte of '6' makes U+FF36, three UTF-8 bytes instead of one.
        EXPECT_LE(v->size(), 64u) << at;
      }
    }
  }
}

TEST(PeVersion, ReadsAFile) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "x.dll", bepinex::testing::build_pe_with_version("5.4.21"));
  EXPECT_EQ(bepinex::read_product_version(tmp / "x.dll"), "5.4.21");
  EXPECT_EQ(bepinex::read_product_version(tmp / "missing.dll"), std::nullopt);
  // A folder's path gives none, just as a missing file does.
  EXPECT_EQ(bepinex::read_product_version(tmp.path()), std::nullopt);
}

}  // namespace
