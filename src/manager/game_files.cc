/*
 * Turns mod ids and registry paths into paths below the game or data folder, and looks at or makes
 * what they name. The looks go through the platform's stat_beneath, and make_dirs_noted writes to
 * the journal ahead of each folder it makes. The names of a mod's backup folder and of the file
 * beside it both come from backup_key, so they stay paired. The journal and the set of known
 * folders belong to the caller.
 */
#include "manager/game_files.h"

#include <algorithm>
#include <system_error>

#include "common/path_components.h"
#include "listing/mod_id.h"
#include "manager/install.h"
#include "manager/settings.h"

namespace manager {

namespace fs = std::filesystem;
using platform::EntryKind;

std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  // System calls end a path at a NUL, so the name checked here and the name opened later could
  // differ.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  for (const paths::Component& c : paths::split_components(path)) {
    // "./a/b" gives "a" and "b"; "a/../b" is refused, not resolved.
    if (c.kind == paths::ComponentKind::kNormal)
      out.emplace_back(c.text);
    else if (c.kind != paths::ComponentKind::kCurDir)
      return std::nullopt;
  }
  // A path of nothing but "." would name the base folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

fs::path rel_path(std::string_view text) {
  fs::path out;
  // Only "." is dropped. A ".." or a root stays in, so this is no substitute for safe_components.
  for (const fs::path& part : platform::path_from_text(text))
    if (part != ".") out /= part;
  return out;
}

std::string join_text(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

Result<EntryKind> kind_at(const fs::path& dir, std::string_view rel) {
  auto st = platform::stat_beneath(dir, rel_path(rel));
  // The failure is recognised by its text, so this depends on stat_beneath wording it as
  // io_error_text does.
  if (!st &&
      st.error() == platform::io_error_text(std::make_error_code(std::errc::filename_too_long)))
    return EntryKind::kMissing;
  if (!st) return st.failure();
  return st->kind;
}

EntryKind kind_of(const fs::path& dir, std::string_view rel) {
  return kind_at(dir, rel).value_or(EntryKind::kOther);
}

bool is_kind(const fs::path& dir, const fs::path& relative, EntryKind kind) {
  auto st = platform::stat_beneath(dir, relative);
  return st && st->kind == kind;
}

Status make_dirs_noted(OperationJournal& j, std::string_view root, const std::string& rel,
                       std::unordered_set<std::string>& known) {
  auto parts = safe_components(rel);
  if (!parts)
    return std::unexpected(
        platform::io_error_text(std::make_error_code(std::errc::invalid_argument)));
  // Parents come first: "a/b/c" is looked at as "a", "a/b" and "a/b/c".
  for (std::size_t n = 1; n <= parts->size(); ++n) {
    std::string prefix = join_text(*parts, n);
    if (known.contains(prefix)) continue;
    EntryKind kind = kind_of(j.folder(root), prefix);
    if (kind == EntryKind::kMissing) {
      // Noted first, so a stop between the two steps leaves a note without a folder, not a folder
      // the journal does not know.
      if (auto noted = j.note({"mkdir", std::string(root), prefix, "", ""}); !noted) return noted;
      if (auto made = platform::make_dir_beneath(j.folder(root), rel_path(prefix)); !made)
        return made;
    } else if (kind != EntryKind::kDir) {
      return std::unexpected("'" + prefix + "' is a link or not a folder");
    }
    // The prefix is stored without its root, so one set must not serve both "game" and "data".
    known.insert(prefix);
  }
  return {};
}

std::string backup_key(std::string_view id) {
  // "my-mod" is kept as it is, while "My Mod!" becomes "_4d79204d6f6421" and an empty id just "_".
  if (!id.empty() && mod_slug(id) == id) return std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "_";
  // Unsigned, because a negative char would index before the start of kHex.
  for (unsigned char c : id) {
    key += kHex[c >> 4];
    key += kHex[c & 15];
  }
  return key;
}

std::string backup_rel(std::string_view id) { return "backups/" + backup_key(id); }
std::string origin_rel(std::string_view id) { return backup_rel(id) + ".game"; }

std::optional<std::string> saved_copies_origin(const fs::path& data, std::string_view id) {
  if (kind_of(data, origin_rel(id)) != EntryKind::kFile) return std::nullopt;
  auto origin = platform::read_file_beneath(data, rel_path(origin_rel(id)));
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

void drop_linked_backup_folder(const fs::path& data, std::string_view id) {
  // "backups" goes first: while it is a link, a look at the folder below it fails and would not
  // report a link there.
  for (std::string rel : {std::string("backups"), backup_rel(id)})
    if (kind_of(data, rel) == EntryKind::kLink) (void)platform::remove_beneath(data, rel_path(rel));
}

Result<fs::path> mod_backup_dir(const AppHandle& app, std::string_view id) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  return *data / "backups" / backup_key(id);
}

std::unordered_map<std::string, std::vector<std::size_t>> listers(const Registry& registry) {
  std::unordered_map<std::string, std::vector<std::size_t>> out;
  // The places are indexes, so they hold only until records are removed or reordered. A record
  // that lists a path twice appears twice under it.
  for (std::size_t i = 0; i < registry.mods.size(); ++i)
    for (const std::string& p : registry.mods[i].installedPaths) out[p].push_back(i);
  return out;
}

Result<std::size_t> find_installed_record(const Registry& registry, std::string_view id) {
  auto found = std::find_if(registry.mods.begin(), registry.mods.end(),
                            [&](const InstalledRecord& r) { return r.id == id; });
  if (found == registry.mods.end())
    return std::unexpected("Mod '" + std::string(id) + "' is not installed");
  return static_cast<std::size_t>(found - registry.mods.begin());
}

ModEntry entry_from_record(const InstalledRecord& record) {
  ModEntry m;
  m.id = record.id;
  m.name = record.name;
  m.zipFile = record.zipFile;
  return m;
}

}  // namespace manager
