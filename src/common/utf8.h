// UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace text {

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
