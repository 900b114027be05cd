// Date-times as RFC 3339 text, held in UTC with nanosecond resolution.
//
// Written form: YYYY-MM-DDTHH:MM:SS, then a fraction only when the sub-second
// part is not zero (".mmm" for whole milliseconds, else ".uuuuuu" for whole
// microseconds, else nine digits), then "Z" (or "+00:00" where a record
// wants a numeric offset).
//
// Reading accepts any RFC 3339 date-time: 'T' or 't' between date and time,
// 'Z', 'z' or a numeric offset +HH:MM / -HH:MM (applied, so the result is
// the same instant in UTC), a fraction of one or more digits (digits past
// the ninth are dropped). A leap second (second 60) is held as second 59
// with its fraction, since the clock type has no leap seconds. A space in
// place of the 'T' is refused, as are dates that do not exist (2023-02-29)
// and instants outside the clock's range (years 1678 to 2261 are safe).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:30:00.500Z".
std::string format_rfc3339_utc(UtcTime t);
// "2024-05-01T12:30:00.500+00:00".
std::string format_rfc3339_offset(UtcTime t);

// Reads RFC 3339 text. Errors: "input contains invalid characters",
// "premature end of input", "input is out of range" (a field or the
// resulting instant out of range), "trailing input".
Result<UtcTime> parse_rfc3339(std::string_view text);

// The system clock now.
UtcTime utc_now();

// A UtcTime field is a JSON string in the written form above; a string that
// is not RFC 3339 fails with the parse message.
template <>
struct json::Traits<UtcTime> {
  static bool read(Reader& r, UtcTime& out);
  static void write(Writer& w, const UtcTime& t) { w.string(format_rfc3339_utc(t)); }
  static std::string expected() { return "an RFC 3339 formatted date and time string"; }
};
