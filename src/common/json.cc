/*
 * Reads JSON in one forward pass, writes it, and words the faults it meets. Reading code peeks at
 * the next byte, picks a read by it, and walks containers with next_element or next_key until
 * end_array or end_object takes the closing bracket. All reads share the reader's position and its
 * first stored fault, and a false result travels up through the callers. The Traits build numbers
 * and generic values on these steps, Writer appends to one output string, and Arguments keeps only
 * where each member's text lies.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>

#include "common/utf8.h"

namespace json {

namespace {

// Limit for enter(). Reading a Value recurses once per nested container, so this bounds the stack
// used by deeply nested input; skip_value doesn't recurse and isn't held to it.
constexpr int kMaxDepth = 128;

// Takes an int so that the -1 which peek gives at the end of the text can be passed as it is.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Accepts both letter cases; -1 marks a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts checked JSON number text, correctly rounded; false when the value
// is outside the finite double range (either way).
bool text_to_double(std::string_view digits, double& value) {
#if defined(__cpp_lib_to_chars)
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An out-of-range number is reported through ec and leaves value unset, so the caller must not
  // use value after false.
  return res.ec == std::errc() && std::isfinite(value);
#else
  // Standard libraries without floating-point from_chars (the fuzz build's).
  std::istringstream in{std::string(digits)};
  // The classic locale keeps the dot as decimal point whatever the program's global locale says.
  in.imbue(std::locale::classic());
  in >> value;
  return !in.fail() && std::isfinite(value);
#endif
}

}  // namespace

// ---- Descriptions ------------------------------------------------------------------

std::string format_double(double d) {
  // Zero is handled first because -0.0 == 0 holds, and only signbit can tell the two apart. Other
  // values must be finite: the layout below relies on an exponent being present, and Writer::f64
  // filters out the rest before calling.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits and exponent, then laid out the way JSON writers commonly
  // do: plain notation for moderate magnitudes, an exponent otherwise.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent comes with a sign and at least two digits, such as +03 or -04; atoi takes both.
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  // For 1234.5 the text is 1.2345e+03, so digits is 12345, length 5, exp10 3, k -1 and kk 4: the
  // point goes after the fourth digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  // Whole numbers of up to 16 digits. 1e15 has kk 16 and is written out with fifteen zeros; 1e16
  // has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // The fraction keeps the text a floating-point number, so that scan_number reads it back as
    // F64 and not as an integer.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 digits is 12 and kk is -3, which puts three zeros after the point. The smallest
    // power of ten written this way is 0.00001; 1e-6 has kk -5 and gets an exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit before the point, so the exponent is kk - 1: 1.5e20 has kk 21 and gives back 20. A
    // single digit gets no point at all, as in 1e16.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Names a number in error texts, with its kind, since an integer and a floating-point number can
// fail for different reasons.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      return "floating point `" + format_double(n.d) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Bytes from 0x80 up are not escaped, so multi-byte characters stay readable in the
        // message.
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace detail {

// Gives the expected part of a type error for a record, with the singular for a count of 1.
std::string struct_expected(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string quoted_field_error(std::string_view what, std::string_view key) {
  std::string out(what);
  out += " `";
  out += key;
  out += '`';
  return out;
}

}  // namespace detail

// ---- Reader: errors ------------------------------------------------------------------

bool Reader::fail_at(std::size_t offset, std::string_view message) {
  // The first fault wins. Callers higher up may report another while they unwind, and that must
  // not replace the cause or its position.
  if (!failed_) {
    failed_ = true;
    // fail_peek passes one past the current position, which at the end of the text would lie
    // outside it; error_text indexes up to this offset.
    error_offset_ = std::min(offset, text_.size());
    error_ = message;
  }
  // False in every case, so that callers can report and leave in one return statement.
  return false;
}

// For a byte that was peeked but not taken: adding 1 makes the column point at it. A stray x at
// the very start is reported in column 1.
bool Reader::fail_peek(std::string_view message) { return fail_at(pos_ + 1, message); }

// For faults found after the bytes were taken, where the position already counts the last one.
bool Reader::fail_here(std::string_view message) { return fail_at(pos_, message); }

// For a value of the wrong kind; fail_value is for one of the right kind whose content doesn't
// fit, such as a negative number where a u64 is wanted.
bool Reader::fail_type_found(std::string_view found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

bool Reader::fail_value(std::string_view found, std::string_view expected) {
  std::string message = "invalid value: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

bool Reader::fail_type(std::string_view expected) {
  // A scalar is read in full before the complaint, so the message can quote it and the position
  // lies behind it. If the scalar itself is malformed, that fault is reported instead. Arrays and
  // objects are not read, and the position stays at their opening bracket.
  int c = peek();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      if (!read_literal("null")) return false;
      return fail_type_found("null", expected);
    case 't':
    case 'f': {
      bool value = c == 't';
      if (!read_literal(value ? "true" : "false")) return false;
      return fail_type_found(value ? "boolean `true`" : "boolean `false`", expected);
    }
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      return fail_type_found(describe_string(s), expected);
    }
    case '[':
      return fail_type_found("sequence", expected);
    case '{':
      return fail_type_found("map", expected);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        return fail_type_found(describe_number(n), expected);
      }
      return fail_peek("expected value");
  }
}

std::string Reader::error_text() const {
  // An argument's text gets no position.
  if (source_ == Source::Argument) return error_;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error_offset_; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return error_ + " at line " + std::to_string(line) + " column " +
         std::to_string(error_offset_ - line_start);
}

// ---- Reader: scalars ------------------------------------------------------------------

bool Reader::read_literal(std::string_view word) {
  ++pos_;  // the first letter, already peeked
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    // The position moves on before the comparison, so the wrong letter is counted: "nope" read as
    // null fails in column 2.
    if (text_[pos_++] != word[k]) return fail_here("expected ident");
  }
  return true;
}

// The next byte must be the opening quote, already peeked. What out held before is dropped, and
// after a failure it may hold part of the string.
bool Reader::read_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  return string_body(&out);
}

// Runs the same checks as read_string but copies nothing, so a skipped string is held to the same
// rules.
bool Reader::skip_string() {
  ++pos_;
  return string_body(nullptr);
}

// Expects the position just after the u and takes exactly four characters when that many are left.
bool Reader::hex_escape(std::uint16_t& unit) {
  // The position never passes the end, so the unsigned subtraction can't wrap.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned value = 0;
  // A bad digit is only noted here, so that all four characters are taken before the fault is
  // reported.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  unit = static_cast<std::uint16_t>(value);
  return true;
}

// After the opening quote: reads up to and including the closing quote.
// Escape and control-character faults are reported where they occur;
// ill-formed UTF-8 once the whole string has been read.
bool Reader::string_body(std::string* out) {
  bool bad_utf8 = false;
  std::size_t run = pos_;  // start of bytes not yet copied to `out`
  const std::size_t size = text_.size();
  for (;;) {
    // Fast scan over ordinary bytes.
    while (pos_ < size) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t len = text::sequence_length(text_, pos_);
      if (len == 0) {
        // An ill-formed byte is stepped over singly and the scan goes on; a later escape fault or
        // missing quote in the same string is therefore reported in its place.
        bad_utf8 = true;
        len = 1;
      }
      pos_ += len;
    }
    if (pos_ >= size) {
      pos_ = size;
      return fail_here("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Copies the ordinary bytes before the stop in one piece. In ab\ncd this appends ab, the
    // escape then adds its newline, and run restarts at c.
    if (out) out->append(text_.substr(run, pos_ - run));
    if (c == '"') {
      ++pos_;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= size) return fail_here("EOF while parsing a string");
    char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        std::uint16_t unit = 0;
        if (!hex_escape(unit)) return false;
        std::uint32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return fail_here("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          if (pos_ >= size) return fail_here("EOF while parsing a string");
          if (text_[pos_] != '\\') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= size) return fail_here("EOF while parsing a string");
          if (text_[pos_] != 'u') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          std::uint16_t low = 0;
          if (!hex_escape(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF)
            return fail_here("lone leading surrogate in hex escape");
          // Joins two halves of ten bits each. D83D gives 3D shifted to F400, DE00 gives 200, and
          // with 10000 added the code point is 1F600.
          cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00u);
        }
        if (out) text::append_utf8(*out, cp);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
    if (simple && out) *out += simple;
    // Without this the next copy would repeat the raw escape.
    run = pos_;
  }
}

bool Reader::read_number(Number& out) { return scan_number(&out); }

bool Reader::skip_number() { return scan_number(nullptr); }

// With a null target only the grammar is checked, so a skipped number too large for a double is no
// fault. The caller must have peeked a minus sign or a digit, since the first byte is read without
// an end check.
bool Reader::scan_number(Number* converted) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Integer part: "0" or a non-zero digit followed by digits.
  if (pos_ >= size || !is_digit(text_[pos_])) {
    if (pos_ < size) ++pos_;
    return fail_here("invalid number");
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // A leading zero must stand alone: 0.5 and 0 pass, 01 is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else {
    while (pos_ < size && is_digit(text_[pos_])) {
      unsigned digit = static_cast<unsigned>(text_[pos_] - '0');
      // Tests before multiplying. With 1844674407370955161 read so far, a next digit of 5 just
      // reaches the u64 maximum and a 6 sets the flag. The sum below may then wrap, which does no
      // harm because the value isn't used once the flag is set.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < size && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return fail_here("invalid number");
    }
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (converted == nullptr) return true;
  Number& out = *converted;

  // Integers that fit stay exact. One with a fraction or exponent, even 1.0 or 1e2, becomes a
  // double.
  if (!is_float && !overflow) {
    if (!negative) {
      out = {Number::Kind::U64, magnitude, 0, 0};
      return true;
    }
    // The limit is 2 to the 63rd, the size of the lowest int64, which has no positive counterpart.
    // Negating while still unsigned avoids signed overflow for exactly that value.
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      out = {Number::Kind::I64, 0, static_cast<std::int64_t>(0 - magnitude), 0};
      return true;
    }
    // -0 and integers below the 64-bit range become doubles.
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  double value = 0;
  if (!text_to_double(digits, value)) {
    // Tell overflow (an error) from underflow (zero) by the decimal exponent.
    std::size_t k = negative ? 1 : 0;
    long long exponent = 0;
    // Estimates the size from where the first non-zero digit stands; only the sign of scale plus
    // exponent matters. 123e400 gives 3 + 400 and is an error, 0.001e-400 gives -3 - 400 and
    // becomes zero.
    bool seen_nonzero = false;
    long long scale = 0;
    for (; k < digits.size() && is_digit(digits[k]); ++k) {
      if (digits[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++scale;
    }
    if (k < digits.size() && digits[k] == '.') {
      for (++k; k < digits.size() && is_digit(digits[k]); ++k) {
        if (!seen_nonzero) {
          --scale;
          if (digits[k] != '0') seen_nonzero = true;
        }
      }
    }
    if (k < digits.size()) {
      // At this point k is at the exponent letter. from_chars accepts a minus sign but no plus, so
      // a plus is stepped over.
      auto exp_res = std::from_chars(digits.data() + k + 1 + (digits[k + 1] == '+' ? 1 : 0),
                                     digits.data() + digits.size(), exponent);
      // Held to half the range either way, so that adding the scale (at
      // most the number of digits) cannot overflow.
      constexpr long long kBound = std::numeric_limits<long long>::max() / 2;
      // On overflow from_chars leaves exponent untouched at 0, so the right extreme has to be set
      // from its sign.
      if (exp_res.ec == std::errc::result_out_of_range)
        exponent = digits[k + 1] == '-' ? -kBound : kBound;
      exponent = std::clamp(exponent, -kBound, kBound);
    }
    if (scale + exponent > 0) return fail_here("number out of range");
    // The sign survives underflow.
    value = negative ? -0.0 : 0.0;
  }
  out = {Number::Kind::F64, 0, 0, value};
  return true;
}

// ---- Reader: containers ------------------------------------------------------------------

bool Reader::enter() {
  // Called while the opening bracket is only peeked, so the fault points at that bracket. Each
  // success must be paired with one leave().
  if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  return true;
}

// Moves to the next element: 1 when a value should be read, 0 at the closing bracket, -1 after a
// fault. The bracket is left for end_array to take. The caller starts with first set to true and
// passes the same variable each time.
int Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    fail_peek("EOF while parsing a list");
    return -1;
  } else if (first) {
    // A comma right after the opening bracket also lands here; it is left unread, and the read of
    // the value then rejects it.
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
    return -1;
  }
  // Only reachable after a comma, since a bracket without one has returned 0 above.
  if (c == ']') {
    fail_peek("trailing comma");
    return -1;
  }
  if (c == -1) {
    fail_peek("EOF while parsing a value");
    return -1;
  }
  return 1;
}

// The object counterpart of next_element, with the same results. The key is a view of key_, which
// the next key read overwrites, also one in a nested object; callers copy it before they read the
// value.
int Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    fail_peek("EOF while parsing an object");
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
    return -1;
  }
  if (c == '"') {
    if (!read_string(key_)) return -1;
    key = key_;
    return 1;
  }
  if (c == '}') {
    fail_peek("trailing comma");
  } else if (c == -1) {
    fail_peek("EOF while parsing a value");
  } else {
    fail_peek("key must be a string");
  }
  return -1;
}

bool Reader::object_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// After next_element has answered 0 this just takes the bracket. The other branches serve a caller
// that stops before the end, where further elements are a fault.
bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Call it last: anything but the end of the text after the value is a fault. An earlier fault is
// kept.
bool Reader::finish() {
  if (failed_) return false;
  if (peek() != -1) return fail_peek("trailing characters");
  return true;
}

// Checks the grammar of one value of any kind and moves past it without building anything. Numbers
// aren't tested for range.
bool Reader::skip_value() {
  // Open containers as a stack of '[' / '{' bytes; no recursion, no limit.
  std::string stack;
  for (;;) {
    // One value.
    int c = peek();
    switch (c) {
      case -1:
        return fail_peek("EOF while parsing a value");
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"':
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        stack += static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        if (!skip_number()) return false;
      }
    }
    // What follows: close finished containers, then find the next value.
    bool just_opened = c == '[' || c == '{';
    // One value may end several containers. In [[1]] both brackets are closed here after the 1,
    // the stack runs empty and the value is complete.
    for (;;) {
      if (stack.empty()) return true;
      char frame = stack.back();
      int d = peek();
      char close = frame == '[' ? ']' : '}';
      if (d == close) {
        ++pos_;
        stack.pop_back();
        // The container around the closed one now holds a value, so a comma or its own end must
        // follow.
        just_opened = false;
        continue;
      }
      if (d == -1)
        return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      // Right after an opening bracket no comma is due, and the first element or key comes next.
      if (!just_opened) {
        if (d != ',')
          return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        d = peek();
        if (d == close) return fail_peek("trailing comma");
      }
      // The key and its colon are taken here, so the outer loop begins at a value in arrays and
      // objects alike.
      if (frame == '{') {
        if (d == -1) return fail_peek("EOF while parsing a value");
        if (d != '"') return fail_peek("key must be a string");
        if (!skip_string() || !object_colon()) return false;
      }
      break;
    }
  }
}

// ---- Number kinds ------------------------------------------------------------------

bool Traits<std::uint64_t>::read(Reader& r, std::uint64_t& out) {
  int c = r.peek();
  // Anything that doesn't start like a number goes to fail_type, which reads it and names it in
  // the message.
  if (c != '-' && !is_digit(c)) return r.fail_type(expected());
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      out = n.u;
      return true;
    case Number::Kind::I64:
      // A negative integer is of the right type with a wrong value. Floating-point numbers, even
      // 1.0, are the wrong type, and so are integers beyond 64 bits, which scan_number has turned
      // into doubles.
      return r.fail_value(describe_number(n), expected());
    case Number::Kind::F64:
      return r.fail_type_found(describe_number(n), expected());
  }
  return false;
}

bool Traits<std::int64_t>::read(Reader& r, std::int64_t& out) {
  int c = r.peek();
  if (c != '-' && !is_digit(c)) return r.fail_type(expected());
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // Non-negative integers arrive as U64 even when a signed one is wanted, so the upper limit
      // is checked before the cast.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return r.fail_value(describe_number(n), expected());
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      out = n.i;
      return true;
    case Number::Kind::F64:
      return r.fail_type_found(describe_number(n), expected());
  }
  return false;
}

bool Traits<double>::read(Reader& r, double& out) {
  int c = r.peek();
  if (c != '-' && !is_digit(c)) return r.fail_type(expected());
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // Integers are accepted where a double is wanted; above 2 to the 53rd they may be rounded.
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::I64:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::F64:
      out = n.d;
      break;
  }
  return true;
}

// ---- Generic values ------------------------------------------------------------------

bool Traits<Value>::read(Reader& r, Value& out) {
  int c = r.peek();
  switch (c) {
    case -1:
      return r.fail_peek("EOF while parsing a value");
    case 'n':
      out.data = nullptr;
      return r.read_literal("null");
    case 't':
      out.data = true;
      return r.read_literal("true");
    case 'f':
      out.data = false;
      return r.read_literal("false");
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out.data = std::move(s);
      return true;
    }
    case '[': {
      // Before eat(), because enter reports a fault at the bracket. On failure the depth isn't
      // restored, as the read ends there.
      if (!r.enter()) return false;
      r.eat();
      auto array = std::make_shared<Array>();
      bool first = true;
      for (;;) {
        int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        // Reads straight into the new last element; nothing is appended to this array until that
        // call returns, so the reference stays valid.
        if (!read(r, array->emplace_back())) return false;
      }
      r.leave();
      if (!r.end_array()) return false;
      // Stored only once the closing bracket is read, so a broken array leaves out as it was.
      out.data = std::move(array);
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      auto object = std::make_shared<Object>();
      bool first = true;
      for (;;) {
        std::string_view key;
        int more = r.next_key(first, key);
        if (more < 0) return false;
        if (more == 0) break;
        // Copies the key before the nested read can overwrite the reader's buffer. Duplicate keys
        // are all kept, in the order of the text.
        object->emplace_back(std::string(key), Value{});
        if (!r.object_colon() || !read(r, object->back().second)) return false;
      }
      r.leave();
      if (!r.end_object()) return false;
      out.data = std::move(object);
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return r.fail_peek("expected value");
      Number n;
      if (!r.read_number(n)) return false;
      // The kind is kept, so an integer is written back as an integer and not through a double.
      switch (n.kind) {
        case Number::Kind::U64:
          out.data = n.u;
          break;
        case Number::Kind::I64:
          out.data = n.i;
          break;
        case Number::Kind::F64:
          out.data = n.d;
          break;
      }
      return true;
    }
  }
}

void Traits<Value>::write(Writer& w, const Value& v) {
  // One overload per kind a Value can hold; containers call write again for their items.
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) { w.null(); }
    void operator()(bool b) { w.boolean(b); }
    void operator()(std::uint64_t u) { w.u64(u); }
    void operator()(std::int64_t i) { w.i64(i); }
    void operator()(double d) { w.f64(d); }
    void operator()(const std::string& s) { w.string(s); }
    void operator()(const std::shared_ptr<Array>& a) {
      w.begin_array();
      // A null pointer writes as an empty array, as it does for an object below.
      if (a) {
        for (const Value& item : *a) {
          w.element();
          Traits<Value>::write(w, item);
        }
      }
      w.end_array();
    }
    void operator()(const std::shared_ptr<Object>& o) {
      w.begin_object();
      if (o) {
        for (const auto& [key, item] : *o) {
          w.key(key);
          Traits<Value>::write(w, item);
        }
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, v.data);
}

bool Value::is_null() const { return std::holds_alternative<std::nullptr_t>(data); }

const std::string* Value::as_string() const { return std::get_if<std::string>(&data); }

// The pointer belongs to the value and lasts no longer than its array; null means the value is of
// another kind.
const Array* Value::as_array() const {
  auto p = std::get_if<std::shared_ptr<Array>>(&data);
  return p ? p->get() : nullptr;
}

const Object* Value::as_object() const {
  auto p = std::get_if<std::shared_ptr<Object>>(&data);
  return p ? p->get() : nullptr;
}

const Value* Value::get(std::string_view key) const {
  const Object* object = as_object();
  if (!object) return nullptr;
  // Searched from the back, so the last of several equal keys counts: {"a":1,"a":2} gives 2 for a.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) { return read_text<Value>(text); }

// ---- Writer ------------------------------------------------------------------

void Writer::u64(std::uint64_t v) {
  // 64-bit integers need at most 20 characters, sign included, so the conversion can't run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f64(double v) {
  // JSON has no text for infinities or NaN.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  out_ += format_double(v);
}

// Appends the text as a JSON string. Only quotes, backslashes and bytes below 0x20 are escaped;
// all else is copied in runs, without a check that it is well-formed UTF-8.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for the two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void Writer::string(std::string_view s) { append_quoted(out_, s); }

// ---- Arguments ------------------------------------------------------------------

Arguments Arguments::parse(std::string_view text) {
  Arguments args;
  // Copied before the reader is made, because the offsets noted below and the views find() returns
  // refer to this copy.
  args.text_ = std::string(text);
  Reader r(args.text_, Source::Argument);
  // Text that is no object, or is broken anywhere, gives empty arguments and no error text, so
  // members already noted are dropped too.
  if (r.peek() != '{') return {};
  r.eat();
  bool first = true;
  for (;;) {
    std::string_view key;
    int more = r.next_key(first, key);
    if (more < 0) return {};
    if (more == 0) break;
    std::string name(key);
    if (!r.object_colon()) return {};
    // Called for its move past blanks, so that the noted start is the value's first byte.
    r.peek();
    std::size_t start = r.offset();
    if (!r.skip_value()) return {};
    // Stores offset and length, not a view, since moving the object may move the characters of a
    // short text. For {"a": 12} the entry is a with start 6 and length 2.
    args.members_.emplace_back(std::move(name), std::pair{start, r.offset() - start});
  }
  // Takes the closing brace, which next_key left unread.
  r.eat();
  if (!r.finish()) return {};
  return args;
}

std::optional<std::string_view> Arguments::find(std::string_view key) const {
  // The last of several equal names wins, as in Value::get. The view is the value's raw JSON text,
  // with quotes and escapes still in it, and is valid only while this object lives unchanged.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      return std::string_view(text_).substr(it->second.first, it->second.second);
    }
  }
  return std::nullopt;
}

}  // namespace json
