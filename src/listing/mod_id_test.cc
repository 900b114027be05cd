#include "listing/mod_id.h"

#include <gtest/gtest.h>

#include <optional>

namespace manager {
namespace {

TEST(ModSlug, Examples) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Cool_Mod ver1.2", "my-cool-mod-ver1-2"},
      {"--Hello--World--", "hello-world"},
      {"cool_mod-beta", "cool-mod-beta"},
      {"my \xE2\x80\x83 MOD", "my-mod"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},
      {"\xC3\xA9lan vital", "lan-vital"},
      {"\xC3\x9Fig", "ig"},
      {"___", ""},
      {"", ""},
      {"ABC123", "abc123"},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_slug(c.name), c.slug) << c.name;
}

TEST(DisplayName, Examples) {
  struct Case {
    const char* stem;
    const char* name;
  } cases[] = {
      {"My Cool_Mod ver1.2", "My Cool Mod Ver1.2"},
      {"--Hello--World--", "Hello World"},
      {"cool_mod-beta", "Cool Mod Beta"},
      {"my \xE2\x80\x83 MOD", "My MOD"},  // EM SPACE between the words
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "\xC3\x9Cn\xC3\xAF"
       "code"},                                    // Ünïcode
      {"\xC3\xA9lan vital", "\xC3\x89lan Vital"},  // élan -> Élan
      {"\xC3\x9Fig", "SSig"},                      // ß maps to two letters
      {"___", ""},
      {"", ""},
      {"a\tb\nc\u00A0d\u3000e\u2028f", "A B C D E F"},  // tab, NBSP, ideographic, line sep.
      {"x\u200By", "X\u200By"},                         // zero width space is no white space
      {"\xC7\x86ungla", "\xC7\x84ungla"},               // ǆ upper-cases to Ǆ, not title case
      {"mIXED case", "MIXED Case"},                     // the rest of a word is kept
      {"\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80x"},       // a letter beyond the BMP
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.stem), c.name) << c.stem;
}

TEST(FileName, ExtensionAndStem) {
  struct Case {
    const char* name;
    std::optional<std::string_view> extension;
    const char* stem;
    bool zip;
  } cases[] = {
      {"Cool.Mod.zip", "zip", "Cool.Mod", true},
      {"Mod.ZIP", "ZIP", "Mod", true},
      {"pack.beta.Zip", "Zip", "pack.beta", true},
      {".zip", std::nullopt, ".zip", false},
      {"mod.zip.bak", "bak", "mod.zip", false},
      {"mod", std::nullopt, "mod", false},
      {"mod.", "", "mod", false},
      {"..zip", "zip", ".", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
    EXPECT_EQ(has_zip_extension(c.name), c.zip) << c.name;
  }
}

}  // namespace
}  // namespace manager
