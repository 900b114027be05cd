// Which BepInEx configuration files belong to one library mod.
//
// A configuration file's name does not say which plug-in wrote it, so two
// kinds of evidence are weighed: identifiers (dotted names such as
// com.example.coolmod found in the mod's DLLs, as 8-bit or UTF-16LE text),
// which must equal the file's stem, and hints (the mod's name, its zip's stem
// and its DLLs' stems), compared loosely through match_key. Everything is
// read afresh on each call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"
#include "manager/config_files.h"

namespace manager {

// A zip DLL entry larger than this is not scanned (its stem is still a hint).
inline constexpr std::size_t kMaxScannedZipEntryBytes = 32 * 1024 * 1024;

// Texts kept in the order added, none empty and no two equal once ASCII
// letters are folded. The folded forms are indexed, so that the thousands of
// identifiers a large DLL holds are added in linear time.
struct UniqueTextsCi {
  std::vector<std::string> texts;
  std::unordered_set<std::string> folded;
};
// Appends `text` unless it is empty or already present (ASCII case ignored).
void push_unique_ci(UniqueTextsCi& list, std::string_view text);

// Adds to `identifiers` every run of identifier characters (ASCII letters,
// digits, '.', '_', '-') in `bytes` that is_dotted_identifier accepts: the
// maximal 8-bit runs, and the UTF-16LE runs that start at an even offset
// together with each of their tails that starts at an even offset (only the
// tails short enough to be accepted are formed, so this stays linear).
void scan_identifiers(std::string_view bytes, UniqueTextsCi& identifiers);

// 5 to 128 identifier characters, at least one '.', none at either end, no
// "..", and not ending with ".dll" or ".cfg" (ASCII case ignored).
bool is_dotted_identifier(std::string_view text);

// The ASCII letters (lower-cased) and digits of `text`, in order.
std::string match_key(std::string_view text);

// True when the configuration file `config_name` belongs to the mod: it ends
// with ".cfg" or ".CFG" exactly, its stem is not BepInEx (ASCII case ignored),
// and either an identifier equals its stem (ASCII case ignored) or, by
// match_key, the stem contains a hint, a hint contains the stem, or a hint
// contains the stem's part after its last '.' when that part's key is longer
// than 3 characters.
bool config_matches_mod(std::string_view config_name, const UniqueTextsCi& identifiers,
                        const UniqueTextsCi& hints);

// The DLL entries of the mod zip at `zip_path`: each one's stem goes to
// `hints`, and its content, when at most kMaxScannedZipEntryBytes long, to
// scan_identifiers (a longer entry is read no further than one byte past
// that limit). Every entry is opened, so an encrypted or unsupported entry
// anywhere fails the scan. Answers the number of content bytes scanned.
// Errors: "Failed to open mod zip: <io error>", "Invalid mod zip: <reader
// error>", the reader's text of an entry it refuses, and the read error of
// a DLL entry's content.
Result<std::size_t> scan_zip_dlls(const std::filesystem::path& zip_path, UniqueTextsCi& identifiers,
                                  UniqueTextsCi& hints);

// The configuration files of the library mod with `id` (compared exactly),
// in compare_names_ci order. The evidence comes from the installed DLLs, or,
// when none of them could be read, from the DLL entries of the mod's zip.
// Without a usable game folder the answer is an empty list. Errors: those of
// list_mods and get_settings, "Mod '<id>' not found", and those of
// scan_zip_dlls when the zip is used.
Result<std::vector<ConfigFileEntry>> list_mod_config_files(const AppHandle& app,
                                                           std::string_view id);

}  // namespace manager
