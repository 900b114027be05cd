/*
 * Checks, repairs, encodes and trims UTF-8 text. checked_length is the one judge of what is
 * well-formed: validation, repair and trimming walk the bytes by the lengths it returns, and
 * repair also uses the length of the bad part to know how far to skip. decode trusts that
 * judgement, so it may run only after a non-zero length. The ASCII helpers work byte by byte and
 * leave multi-byte characters alone.
 */
#include "common/utf8.h"

#include <cstdint>

namespace text {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed;
// `bad` receives the length of the maximal ill-formed subpart (at least 1).
std::size_t checked_length(std::string_view s, std::size_t i, std::size_t& bad) {
  // Through unsigned char, since plain char may be signed and a byte such as 0xE2 would then turn
  // into a huge number.
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Range allowed for the second byte. It is narrower after four lead bytes: E0 and F0 would
  // otherwise admit overlong forms, ED surrogates, and F4 values above U+10FFFF. Later bytes take
  // the full 80 to BF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned b = byte(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes that fitted so far. For E2 82 followed by "b", bad ends at 2, so repair
    // writes one U+FFFD and goes on at "b".
    bad = k + 1;
  }
  return need + 1;
}

// Decodes one well-formed sequence of length `len` at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000, 0x80 and 0x2C, together U+20AC.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t bad;
  return checked_length(bytes, i, bad);
}

// cp is not checked: a surrogate would come out as three ill-formed bytes, so utf16_to_utf8 swaps
// lone ones for U+FFFD first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    // A high surrogate counts as a pair only if a low one follows; the size check comes first so
    // that a high one at the very end is not read past.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The ++i consumes the low half, so the
      // loop does not see it again.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t len = checked_length(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t len = checked_length(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop moves on even over a stray byte.
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t bad;
    std::size_t len = checked_length(s, start, bad);
    // The zero test comes first, as decode would treat length 0 as four bytes. Ill-formed bytes
    // are not space, so trimming stops there.
    if (len == 0 || !is_unicode_space(decode(s, start, len))) break;
    start += len;
  }
  // Trailing: step back to each sequence's first byte.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    // Steps back over continuation bytes, at most to a four-byte sequence and never into the part
    // already trimmed from the front.
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4)
      --begin;
    std::size_t bad;
    std::size_t len = checked_length(s, begin, bad);
    // The sequence must end exactly at `end`. For a space followed by a stray 0x80, begin lands on
    // the space, but length 1 is not 2, so nothing is trimmed.
    if (len != end - begin || !is_unicode_space(decode(s, begin, len))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace text
