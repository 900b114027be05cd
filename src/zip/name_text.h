// Entry names as text.
#pragma once

#include <string>
#include <string_view>

namespace zip {

// Bytes in code page 437 (the zip format's default) as UTF-8. ASCII bytes
// stay as they are.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace zip
