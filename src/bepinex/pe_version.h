// The product version of a Windows DLL, read from the file itself: the
// "ProductVersion" string of the first string table of the version resource
// (VS_VERSIONINFO > StringFileInfo > first StringTable > ProductVersion),
// the text Windows shows as the file's product version.
//
// The reader trusts nothing in the file: every offset, size and count is
// checked against the bytes it has, and anything malformed gives none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bepinex {

// The ProductVersion text (UTF-16 turned into UTF-8, an unpaired surrogate
// becoming U+FFFD, the text ending at its first NUL) of the PE image in
// `image`; none when the image is not a PE file, has no version resource or
// no such string, or is damaged.
std::optional<std::string> pe_product_version(std::string_view image);

// The same for a file; none also when it cannot be read or is larger than
// 256 MiB.
std::optional<std::string> read_product_version(const std::filesystem::path& file);

}  // namespace bepinex
