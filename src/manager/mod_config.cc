/*
 * Finds which BepInEx config files belong to a mod by comparing their names with evidence drawn
 * from the mod. The mod's DLLs are searched as raw bytes for dotted identifiers, first where they
 * are installed and, if none of those can be read, inside the mod's zip. Identifiers must equal a
 * config's stem, while hints (DLL stems, the mod's name and its zip's stem) are compared loosely.
 * Both kinds gather in caller-owned case-insensitive sets that the scans only add to, so they must
 * be filled before the configs are matched.
 */
#include "manager/mod_config.h"

#include <algorithm>

#include "common/utf8.h"
#include "listing/mod_id.h"
#include "manager/library.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

// Bounds both what is accepted as an identifier and how much of a UTF-16 run has to be kept.
constexpr std::size_t kMaxIdentifierLength = 128;

bool is_identifier_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The stem of a path's last component, the path split at '/' and '\'.
std::string_view path_stem(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return file_stem(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void add_if_identifier(std::string_view run, UniqueTextsCi& identifiers) {
  if (is_dotted_identifier(run)) push_unique_ci(identifiers, run);
}

}  // namespace

// The folded set decides whether a text is new, and the list keeps the first spelling in order of
// arrival. Adding "Foo" and then "foo" leaves just "Foo".
void push_unique_ci(UniqueTextsCi& list, std::string_view text) {
  if (text.empty()) return;
  if (list.folded.insert(text::ascii_lower(text)).second) list.texts.emplace_back(text);
}

void scan_identifiers(std::string_view bytes, UniqueTextsCi& identifiers) {
  // 8-bit text: every maximal run.
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (is_identifier_char(static_cast<unsigned char>(bytes[i]))) continue;
    add_if_identifier(bytes.substr(start, i - start), identifiers);
    start = i + 1;
  }
  // The last run has no byte after it to end it. If the input ends on a separator, or is empty,
  // this is an empty view, which is rejected.
  add_if_identifier(bytes.substr(start), identifiers);

  // UTF-16LE text on even offsets: every run and each of its tails. A tail
  // longer than an identifier can be is never accepted, so only the last
  // kMaxIdentifierLength characters of a run are kept and their tails tried.
  std::string run;
  auto flush = [&] {
    std::size_t from = run.size() > kMaxIdentifierLength ? run.size() - kMaxIdentifierLength : 0;
    // Trying tails drops stray characters stuck to the front of an identifier: "1com.a.b" yields
    // "com.a.b" among others.
    for (std::size_t k = from; k < run.size(); ++k)
      add_if_identifier(std::string_view(run).substr(k), identifiers);
    run.clear();
  };
  // A leftover last byte of an odd-sized input has no partner and is ignored.
  for (std::size_t j = 0; j + 1 < bytes.size(); j += 2) {
    unsigned char low = static_cast<unsigned char>(bytes[j]);
    if (bytes[j + 1] == 0 && is_identifier_char(low)) {
      run += static_cast<char>(low);
      // Trimming only at eight times the limit bounds memory without shifting the string for each
      // character. At 1024 characters the first 896 go, and the 128 that stay are all that flush
      // looks at.
      if (run.size() >= 8 * kMaxIdentifierLength) run.erase(0, run.size() - kMaxIdentifierLength);
    } else {
      flush();
    }
  }
  flush();
}

// Requires a dot inside the text, so "a.b.c" passes, while "a.b" is too short and "a..bc" has an
// empty part. Names ending in .dll or .cfg are file names, not identifiers.
bool is_dotted_identifier(std::string_view text) {
  if (text.size() < 5 || text.size() > kMaxIdentifierLength) return false;
  if (text.find('.') == std::string_view::npos) return false;
  if (ends_with_ci(text, ".dll") || ends_with_ci(text, ".cfg")) return false;
  if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(
      text, [](char c) { return is_identifier_char(static_cast<unsigned char>(c)); });
}

// Keeps only ASCII letters and digits, in lower case: "Better-Map 2" becomes "bettermap2". A text
// without any gives an empty key, which callers must handle.
std::string match_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      key += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      key += c;
  }
  return key;
}

bool config_matches_mod(std::string_view config_name, const UniqueTextsCi& identifiers,
                        const UniqueTextsCi& hints) {
  // Only these two spellings: the loader itself writes lower case.
  if (!config_name.ends_with(".cfg") && !config_name.ends_with(".CFG")) return false;
  std::string_view stem = config_name.substr(0, config_name.size() - 4);
  if (text::ascii_iequals(stem, "BepInEx")) return false;  // the loader's own
  if (identifiers.folded.contains(text::ascii_lower(stem))) return true;
  std::string stem_key = match_key(stem);
  // An empty key is found in every string, so it would match any hint; the same goes for an empty
  // hint key below.
  if (stem_key.empty()) return false;
  auto dot = stem.rfind('.');
  std::string tail_key = match_key(dot == std::string_view::npos ? stem : stem.substr(dot + 1));
  for (const auto& hint : hints.texts) {
    std::string hint_key = match_key(hint);
    if (hint_key.empty()) continue;
    // With the hint "Better Map", "com.foo.BetterMap.cfg" matches because "comfoobettermap"
    // contains "bettermap".
    if (stem_key.find(hint_key) != std::string::npos ||
        hint_key.find(stem_key) != std::string::npos)
      return true;
    // The part after the last dot may match alone, but only from four characters up, as shorter
    // ones turn up in unrelated names. "com.foo.maps" matches the hint "BetterMapsPack" this way.
    if (tail_key.size() > 3 && hint_key.find(tail_key) != std::string::npos) return true;
  }
  return false;
}

// Returns the number of DLL bytes scanned. A failure ends the scan, but what was already added to
// the two sets stays there.
Result<std::size_t> scan_zip_dlls(const fs::path& zip_path, UniqueTextsCi& identifiers,
                                  UniqueTextsCi& hints) {
  auto file = platform::InputFile::open(zip_path);
  if (!file) return std::unexpected("Failed to open mod zip: " + file.error());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return std::unexpected("Invalid mod zip: " + archive.error());
  std::size_t scanned = 0;
  std::string content;
  std::vector<char> buf(1 << 16);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i);
    if (!reader) return reader.failure();
    const zip::Entry& entry = archive->entry(i);
    if (entry.is_dir || entry.is_symlink) continue;
    std::string name = entry.name;
    std::ranges::replace(name, '\\', '/');
    if (!ends_with_ci(name, ".dll")) continue;
    // Added before the size check, so a DLL too large to scan still gives its name as a hint.
    push_unique_ci(hints, path_stem(name));
    // Read one byte past the limit at most: enough to tell that the entry is
    // too large, without decompressing the rest of it.
    content.clear();
    while (content.size() <= kMaxScannedZipEntryBytes) {
      std::size_t want = std::min(buf.size(), kMaxScannedZipEntryBytes + 1 - content.size());
      auto n = reader->read(buf.data(), want);
      if (!n) return n.failure();
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
    if (content.size() > kMaxScannedZipEntryBytes) continue;
    scan_identifiers(content, identifiers);
    scanned += content.size();
  }
  return scanned;
}

Result<std::vector<ConfigFileEntry>> list_mod_config_files(const AppHandle& app,
                                                           std::string_view id) {
  auto mods = list_mods(app);
  if (!mods) return mods.failure();
  auto mod = find_mod_by_id(std::move(*mods), id);
  if (!mod) return std::unexpected("Mod '" + std::string(id) + "' not found");
  auto configs = list_config_files(app);
  // Without a readable config list the answer is empty rather than an error; an unknown mod id has
  // already failed above.
  if (!configs) return std::vector<ConfigFileEntry>{};
  auto settings = get_settings(app);
  if (!settings) return settings.failure();

  UniqueTextsCi identifiers;
  UniqueTextsCi hints;
  // Each DLL is scanned as soon as it is read, so only one is held at a time.
  bool read_any = false;  // an empty DLL that was read counts too
  for (const auto& installed : mod->installedPaths) {
    if (!ends_with_ci(installed, ".dll")) continue;
    push_unique_ci(hints, path_stem(installed));
    fs::path location = platform::path_from_text(settings->gamePath);
    std::string_view rest = installed;
    while (!rest.empty()) {
      auto sep = rest.find_first_of("/\\");
      std::string_view piece = rest.substr(0, sep);
      // Joining piece by piece accepts both separators and skips empty pieces. A leading '/'
      // therefore cannot make the path absolute, which would replace the game folder.
      if (!piece.empty()) location /= platform::path_from_text(piece);
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    auto bytes = platform::read_file(location);
    if (!bytes) continue;  // a DLL that cannot be read is no evidence
    scan_identifiers(*bytes, identifiers);
    read_any = true;
  }
  // The zip is the fallback for a mod with no readable installed DLL. Here a failure is returned,
  // unlike an unreadable installed DLL, which is skipped.
  if (!read_any && !mod->zipPath.empty()) {
    auto from_zip = scan_zip_dlls(platform::path_from_text(mod->zipPath), identifiers, hints);
    if (!from_zip) return from_zip.failure();
  }
  push_unique_ci(hints, mod->name);
  push_unique_ci(hints, file_stem(mod->zipFile));

  std::vector<ConfigFileEntry> out;
  for (auto& config : *configs)
    if (config_matches_mod(config.name, identifiers, hints)) out.push_back(std::move(config));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return compare_names_ci(a.name, b.name); });
  return out;
}

}  // namespace manager
