// Mod ids and labels: the slug that names a mod in the library, the registry
// and the plug-in folder it is installed into, and the label shown for a zip
// that no installation has named yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace manager {

// ASCII letters lower-cased and ASCII digits kept; every other run of
// characters (punctuation, space, any non-ASCII character) becomes one '-',
// with none at the start and none at the end. May be empty. Never fails.
std::string mod_slug(std::string_view name);

// The label of a zip stem: '-' and '_' read as spaces, the text split into
// words at Unicode white space, the first character of each word replaced by
// its full Unicode upper-case mapping ("ß" gives "SS"; the rest of the word
// is kept as it is), the words joined by single spaces. A stem without any
// word gives the empty text. Invalid UTF-8 bytes are kept unchanged. Never
// fails.
std::string display_name(std::string_view stem);

// A file name's extension: the text after its last '.', provided that '.' is
// not the name's first character; none otherwise ("Cool.Mod.zip" -> "zip",
// ".zip" -> none).
std::optional<std::string_view> file_extension(std::string_view file_name);
// The name before that '.'; a name without an extension is its own stem.
std::string_view file_stem(std::string_view file_name);
// True when the extension is "zip", ASCII case ignored.
bool has_zip_extension(std::string_view file_name);

}  // namespace manager
