/*
 * Turns UTC instants into date-time text and back, with nanosecond precision. Writing splits the
 * instant into day and time of day and adds the suffix the caller chose. Reading moves one cursor
 * over the text field by field, and only once the whole text has matched does it check the
 * calendar and compute the instant. The JSON hook goes through the same reader and writer, so a
 * field follows the same rules as plain text.
 */
#include "common/rfc3339.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "common/result.h"

namespace {

using namespace std::chrono;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

std::string format(UtcTime t, std::string_view offset) {
  // floor rounds towards the past, so the time of day is never negative, even before 1970. With
  // truncation, an instant in 1969 would give negative hours and nanoseconds.
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> time{t - day};
  char buf[48];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), 'T',
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto nanos = static_cast<long long>(time.subseconds().count());
  if (nanos != 0) {
    // The shortest width that loses nothing wins: 500,000,000 ns gives ".500", 250,000 ns gives
    // ".000250", and 1,500 ns is no whole microsecond, so it gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += offset;
  return out;
}

// A cursor over the text with the checks every field needs.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;
  std::string_view error;

  // Keeps the first error and returns false, so a check can end with `return fail(...)` and stop
  // the && chain it stands in.
  bool fail(std::string_view e) {
    if (error.empty()) error = e;
    return false;
  }
  // Reads exactly `count` digits. On failure `pos` stays at the character that did not fit, and
  // `out` holds only the digits read so far.
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (pos >= s.size()) return fail(kShort);
      char c = s[pos];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + (c - '0');
      ++pos;
    }
    return true;
  }
  bool literal(char lower, char upper) {
    if (pos >= s.size()) return fail(kShort);
    if (s[pos] != lower && s[pos] != upper) return fail(kInvalid);
    ++pos;
    return true;
  }
};

}  // namespace

std::string format_rfc3339_utc(UtcTime t) { return format(t, "Z"); }

std::string format_rfc3339_offset(UtcTime t) { return format(t, "+00:00"); }

// The system clock's own tick may be coarser than a nanosecond, hence the cast to UtcTime's unit.
UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner sc{text, 0, {}};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long nanos = 0;
  int offset_minutes = 0;
  // The chain stops at the first field that does not fit. This checks the shape only: month 13 or
  // hour 24 passes here and is refused further down.
  bool ok = sc.digits(4, y) && sc.literal('-', '-') && sc.digits(2, mo) && sc.literal('-', '-') &&
            sc.digits(2, d) && sc.literal('t', 'T') && sc.digits(2, h) && sc.literal(':', ':') &&
            sc.digits(2, mi) && sc.literal(':', ':') && sc.digits(2, sec);
  if (ok && sc.pos < text.size() && text[sc.pos] == '.') {
    ++sc.pos;
    int count = 0;
    while (sc.pos < text.size() && text[sc.pos] >= '0' && text[sc.pos] <= '9') {
      // Digits past the ninth are consumed but not added, so the cursor still reaches the offset.
      if (count < 9) nanos = nanos * 10 + (text[sc.pos] - '0');
      ++count;
      ++sc.pos;
    }
    if (count == 0) ok = sc.fail(sc.pos < text.size() ? kInvalid : kShort);
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos 5 and count 1, and eight more
    // factors of ten make 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
  }
  if (ok) {
    if (sc.pos >= text.size()) {
      ok = sc.fail(kShort);
    } else if (text[sc.pos] == 'Z' || text[sc.pos] == 'z') {
      ++sc.pos;
    } else if (text[sc.pos] == '+' || text[sc.pos] == '-') {
      int sign = text[sc.pos] == '-' ? -1 : 1;
      ++sc.pos;
      int oh = 0, om = 0;
      ok = sc.digits(2, oh) && sc.literal(':', ':') && sc.digits(2, om);
      if (ok && (oh > 23 || om > 59)) ok = sc.fail(kRange);
      offset_minutes = sign * (oh * 60 + om);
    } else {
      ok = sc.fail(kInvalid);
    }
  }
  if (ok && sc.pos != text.size()) ok = sc.fail(kTrailing);
  if (!ok) return std::unexpected(std::string(sc.error));

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // date.ok() knows month lengths and leap years. It must come before the sys_days conversion
  // below, which needs a real date. Second 60 is let through for the next line.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::unexpected(std::string(kRange));
  if (sec == 60) sec = 59;  // no leap seconds on this clock

  // Work in whole seconds first: the nanosecond clock spans only the years
  // 1677 to 2262, and earlier or later dates must fail, not wrap.
  std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  // Local time is UTC plus the offset, so the offset is subtracted: 12:30 at +02:00 gives 10:30
  // UTC, possibly on another day.
  std::int64_t seconds_total = day_count * 86400 + h * 3600 + mi * 60 + sec - offset_minutes * 60;
  // The largest whole second is 9,223,372,036; one less leaves room to add up to 999,999,999 ns
  // without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_total > kLimit || seconds_total < -kLimit)
    return std::unexpected(std::string(kRange));
  return UtcTime{nanoseconds{seconds_total * 1'000'000'000 + nanos}};
}

bool json::Traits<UtcTime>::read(Reader& r, UtcTime& out) {
  // Checked before reading, so that a number or boolean gets the "invalid type" message, not a
  // parse error. `out` is set only on success.
  if (r.peek() != '"') return r.fail_type(expected());
  std::string text;
  if (!r.read_string(text)) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return r.fail_here(parsed.error());
  out = *parsed;
  return true;
}
