// UTF-8: the one validator, repairer and encoder of the program (the JSON
// reader and writer, zip entry names and path text all use these).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at bytes[i],
// or 0 when the bytes there are ill-formed (a stray continuation byte, an
// overlong form, a surrogate, above U+10FFFF, or cut short by the end).
// i must be less than bytes.size().
std::size_t sequence_length(std::string_view bytes, std::size_t i);

// Appends the UTF-8 form of `cp`, a Unicode scalar value (at most U+10FFFF
// and not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 text as UTF-8, each unpaired surrogate replaced by U+FFFD (Windows
// names, PE version strings).
std::string utf16_to_utf8(std::u16string_view units);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one replacement
// per maximal ill-formed subpart, as Unicode recommends).
std::string repair_utf8(std::string_view bytes);

// Lower-cases the ASCII letters A-Z only; every other byte stays.
std::string ascii_lower(std::string_view s);
// Equal once ASCII letters are folded; same length required.
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace text
