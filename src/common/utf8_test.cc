// The one UTF-8 validator and encoder that the JSON reader, zip names and
// path texts share.
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

// Takes the first and last code point of each encoded length, and both neighbours of the surrogate
// gap, so an off-by-one in either function shows up.
TEST(Utf8, EncoderAndValidatorAgreeAtEveryBoundary) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string bytes;
    text::append_utf8(bytes, cp);
    EXPECT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    EXPECT_EQ(text::sequence_length(bytes, 0), bytes.size()) << static_cast<unsigned>(cp);
  }
  std::string s;
  for (char32_t cp : {0xE9u, 0x20ACu, 0x1F600u}) text::append_utf8(s, cp);
  EXPECT_EQ(s, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, IllFormedSequencesAreRefused) {
  // Covers a stray continuation byte, overlong forms, a surrogate, values above U+10FFFF, and
  // sequences cut short by the end.
  for (std::string_view bad :
       {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98"}) {
    EXPECT_EQ(text::sequence_length(bad, 0), 0u) << testing::PrintToString(bad);
    EXPECT_FALSE(text::is_valid_utf8(bad));
  }
  // The literal is split before "b" because b is a hex digit and would be taken into the \x82
  // escape. The two cut-off bytes become one replacement, not two.
  EXPECT_EQ(text::repair_utf8("a\xE2\x82"
                              "b\xF0\x9F\x98\x80"),
            "a\xEF\xBF\xBD"
            "b\xF0\x9F\x98\x80");
}

TEST(Utf8, FromUtf16WithUnpairedSurrogatesReplaced) {
  EXPECT_EQ(text::utf16_to_utf8(u"A\u00e9\u20ac"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(text::utf16_to_utf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // Three lone halves: a high one before "x", a low one with no high before it, and a high one at
  // the end.
  EXPECT_EQ(text::utf16_to_utf8(std::u16string{0xD83D, u'x', 0xDE00, 0xD83D}),
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
