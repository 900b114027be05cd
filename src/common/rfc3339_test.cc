/*
 * Checks the date-time text in both directions, then the same conversion inside JSON. Tables pair
 * each text with an instant built by at(), which does not use the parser, so a mistake in the
 * parser cannot hide itself. Refusals are compared by their exact message, since that text is what
 * a caller passes on. Stamped exists only to carry a plain and an optional time through the JSON
 * reader and writer.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Builds an instant by adding the parts to midnight UTC. Nothing is range-checked: hour 24 would
// simply give the next day, so the tables must hold real times.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return UtcTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

struct Stamped {
  UtcTime when;
  std::optional<UtcTime> maybe;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed here and opened again below. Stamped is declared above because the field
// list needs its members.
template <>
struct json::Record<Stamped> {
  static constexpr std::string_view name = "Stamped";
  static constexpr auto fields =
      std::tuple{json::required("when", &Stamped::when), json::required("maybe", &Stamped::maybe)};
};

namespace {

// Covers each fraction width and none at all. 1,500 ns needs all nine digits because it is one and
// a half microseconds, while 250 µs fits in six.
TEST(Rfc3339, FractionIsAsShortAsItsPrecision) {
  const std::pair<UtcTime, std::string> cases[] = {
      {at(2024, 5, 1, 12, 30, 0), "2024-05-01T12:30:00Z"},
      {at(2024, 5, 1, 12, 30, 0, milliseconds{500}), "2024-05-01T12:30:00.500Z"},
      {at(2024, 5, 1, 12, 30, 0, nanoseconds{1500}), "2024-05-01T12:30:00.000001500Z"},
      {at(2024, 5, 1, 12, 30, 0, microseconds{250}), "2024-05-01T12:30:00.000250Z"},
      {at(1999, 12, 31, 23, 59, 59, nanoseconds{999'999'999}), "1999-12-31T23:59:59.999999999Z"},
      {at(1900, 1, 2, 3, 4, 5), "1900-01-02T03:04:05Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_rfc3339_utc(time), text);
    auto back = parse_rfc3339(text);
    // ASSERT rather than EXPECT: the next line dereferences the result, which must hold a value by
    // then.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, time) << text;
  }
  EXPECT_EQ(format_rfc3339_offset(at(2024, 5, 1, 12, 30, 0, milliseconds{500})),
            "2024-05-01T12:30:00.500+00:00");
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  // The offset can move the date: 01:00 on 1 May at +02:00 is 23:00 on 30 April. A negative offset
  // adds time, so 12:30 at -05:30 becomes 18:00.
  const std::pair<std::string, UtcTime> cases[] = {
      {"2024-05-01T12:30:00+02:00", at(2024, 5, 1, 10, 30, 0)},
      {"2024-05-01T01:00:00+02:00", at(2024, 4, 30, 23, 0, 0)},
      {"2024-05-01T12:30:00-05:30", at(2024, 5, 1, 18, 0, 0)},
      {"2024-05-01t12:30:00.5z", at(2024, 5, 1, 12, 30, 0, milliseconds{500})},
      {"2024-05-01T12:30:00.1234567891234Z", at(2024, 5, 1, 12, 30, 0, nanoseconds{123'456'789})},
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& [text, time] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, time) << text;
  }
}

TEST(Rfc3339, RefusesWithShortReasons) {
  // Empty or cut-off text is "premature", a wrong character is "invalid", and well-shaped text
  // with an impossible value is "out of range". "+0200" fails where the colon should be. Year 3000
  // passes every field check and falls only at the limit on total seconds.
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:30:00", "premature end of input"},
      {"2024-05-01T12:30:00.", "premature end of input"},
      {"2024-05-01 12:30:00Z", "input contains invalid characters"},
      {"2024/05/01T12:30:00Z", "input contains invalid characters"},
      {"2024-05-01T12:30:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:30:00+0200", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2024-13-01T12:30:00Z", "input is out of range"},
      {"2023-02-29T12:30:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:30:00+24:00", "input is out of range"},
      {"3000-01-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T12:30:00Zx", "trailing input"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(Rfc3339, JsonFields) {
  // The time goes in with an offset and comes out in UTC with "Z"; the null is written back as
  // null, not left out.
  auto r = json::read_text<Stamped>(R"({"when": "2024-05-01T12:30:00+02:00", "maybe": null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->when, at(2024, 5, 1, 10, 30, 0));
  EXPECT_EQ(json::write(*r, json::Style::Compact),
            R"({"when":"2024-05-01T10:30:00Z","maybe":null})");

  // The columns count from 1. A bad string is reported at its closing quote (column 15), as it is
  // parsed only after being read whole; `true` is reported at its last letter (column 46).
  const std::pair<std::string, std::string> errors[] = {
      {R"({"when": "soon", "maybe": null})",
       "input contains invalid characters at line 1 column 15"},
      {R"({"when": 5, "maybe": null})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 10"},
      {R"({"when": "2024-05-01T12:30:00Z", "maybe": true})",
       "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string at line "
       "1 column 46"},
  };
  for (const auto& [text, error] : errors) {
    auto bad = json::read_text<Stamped>(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), error) << text;
  }
  // A single argument's error carries no line and column, unlike the errors above.
  EXPECT_EQ(json::read_argument<UtcTime>(R"("2024-05-01")").error(), "premature end of input");
}

// Needs a machine clock set later than 2020. The round trip must be exact to the nanosecond, which
// holds because the writer never rounds.
TEST(Rfc3339, NowIsRecent) {
  auto now = utc_now();
  EXPECT_GT(now, at(2020, 1, 1, 0, 0, 0));
  auto back = parse_rfc3339(format_rfc3339_utc(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

}  // namespace
