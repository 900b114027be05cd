// Mod zip extraction: lays one library zip into the game folder and answers
// what it wrote. The only code that writes mod files into the game folder.
//
// A zip is either laid out from the game folder (some file's first path
// component is "BepInEx", any letter case: "game-root", unpacked as is) or
// holds only the plug-in's files (unpacked into BepInEx/plugins/<folder>,
// where <folder> is the zip's one top-level folder, else the mod's slug).
// No entry is ever written outside the game folder: names with "..", a
// root or a drive/UNC prefix (or a NUL) are skipped, and links are written
// as plain files holding the link text, never made into links. Folders and
// files are made one name at a time from the game folder without following
// links: a link in the game folder on the way to an entry ends the
// extraction with "Too many levels of symbolic links (os error 40)" (or
// "Not a directory (os error 20)"), and nothing is written through it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace manager {

struct ExtractResult {
  std::string installRoot;                  // "game-root" or "BepInEx/plugins/<folder>"
  std::vector<std::string> installedPaths;  // relative to the game folder, '/'-separated,
                                            // sorted by bytes, without duplicates
};

// Extracts the zip at `zip_path` into `game_dir`. Errors (texts for the
// player): "Failed to open zip: <io error>", "Invalid zip: <reader error>",
// "Zip archive is empty" (no file entry with a safe name), the reader's text
// alone when an entry cannot be opened, "File name too long (os error 36)"
// for a name the file system cannot take (a part of the path over 255
// bytes, or the whole over the system's limit), an I/O or read error's text
// alone while writing ("Invalid checksum" for a CRC mismatch). Nothing is
// written, and `before_write` is not called, before the whole archive has
// been checked once; a failure while writing
// leaves the files made so far (small files not made by then never are). A file already at a target
// is replaced through a temporary file beside it and a rename, never written in place: until the
// new bytes are whole it keeps its own, and other hard links to it keep theirs; the new file has
// the replaced one's permission bits. Every file's data
// is on the disk before the answer (its name and size are not: the caller flushes the folders).
//
// `before_write`, when given, is called for each file entry that is about to
// be written (every entry of a name the zip gives twice), before its
// folders are created, with the path relative to the game folder
// ('/'-separated, as listed in the answer), the full target and what the
// entry holds;
// its error ends the extraction with that text. It answers true when it
// found nothing at the target: such a file may be created after the entries
// that follow it (the extraction hands small new files to threads of its
// own), while a file that replaces another is written before the next entry
// is looked at. Install uses it to note what the extraction creates and to
// keep a copy of what it overwrites. Without it, any file may be created
// out of order.
// What one entry writes: its size and CRC-32, checked as it is written, and
// the entry's index in the zip.
struct EntryFacts {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::size_t index = 0;
};
using BeforeWrite = std::function<Result<bool>(
    const std::string& relative, const std::filesystem::path& target, const EntryFacts& facts)>;
Result<ExtractResult> extract_mod_zip(const std::filesystem::path& zip_path,
                                      const std::filesystem::path& game_dir,
                                      std::string_view mod_id,
                                      const BeforeWrite& before_write = nullptr);

// What extract_mod_zip would answer for the zip at `zip_path`, found without
// writing anything: every entry is checked as the extraction checks it, and
// every entry it would write is read to its end, so a damaged one ("Invalid
// checksum") fails here. Same errors as extract_mod_zip up to the writing;
// `installedPaths` is empty when nothing would be extracted.
Result<ExtractResult> check_mod_zip(const std::filesystem::path& zip_path, std::string_view mod_id);

// The components of `path` after its first when that first is a normal
// component equal to `name` (ASCII case folded) and something follows it,
// joined with '/'; otherwise none.
std::optional<std::string> strip_leading_component(std::string_view path, std::string_view name);

}  // namespace manager
