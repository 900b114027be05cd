#include "manager/install.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/path_components.h"
#include "common/utf8.h"
#include "manager/extract.h"
#include "manager/game.h"
#include "manager/library.h"
#include "manager/mod_id.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginsRootPrefix = "BepInEx/plugins/";

// The normal components of a relative path ("." dropped); none when the path
// is empty, absolute, has a drive/UNC prefix, climbs with ".." or holds a
// NUL, so that a hand-edited registry.json can never aim outside the game
// folder.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  for (const paths::Component& c : paths::split_components(path)) {
    if (c.kind == paths::ComponentKind::kNormal)
      out.emplace_back(c.text);
    else if (c.kind != paths::ComponentKind::kCurDir)
      return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
  fs::path out = base;
  for (std::size_t i = 0; i < count; ++i) out /= platform::path_from_text(parts[i]);
  return out;
}

// Deletes a tree without following links; failures are ignored.
void remove_tree(const fs::path& path) {
  if (!platform::exists_no_follow(path)) return;
  if (auto entries = platform::list_dir(path)) {
    for (const platform::DirEntry& e : *entries) {
      if (e.is_dir)
        remove_tree(path / e.name);
      else
        (void)platform::remove_file(path / e.name);
    }
    (void)platform::remove_empty_dir(path);
  } else {
    (void)platform::remove_file(path);
  }
}

// Removes the empty folders of a tree, the top one included when it empties.
void remove_empty_folders(const fs::path& dir) {
  if (auto entries = platform::list_dir(dir)) {
    for (const platform::DirEntry& e : *entries)
      if (e.is_dir) remove_empty_folders(dir / e.name);
  }
  (void)platform::remove_empty_dir(dir);
}

// Moves a file, copying across file systems.
Status move_file(const fs::path& from, const fs::path& to) {
  if (platform::rename_path(from, to)) return {};
  if (auto copied = platform::copy_file(from, to); !copied) return copied;
  (void)platform::remove_file(from);
  return {};
}

// What one install has done to the game folder, so that a failure can undo it.
struct InstallJournal {
  std::unordered_set<std::string> seen;          // relative paths handled
  std::vector<std::string> created;              // files that did not exist
  std::vector<std::string> overwritten;          // files copied to the backup folder first
  std::vector<std::vector<std::string>> created_dirs;  // folders that did not exist
  std::unordered_set<std::string> known_dirs;    // folder paths known to exist by now
};

void roll_back(const InstallJournal& j, const fs::path& game, const fs::path& backups) {
  for (const std::string& rel : j.created)
    (void)platform::remove_file(game / platform::path_from_text(rel));
  for (const std::string& rel : j.overwritten) {
    fs::path rel_path = platform::path_from_text(rel);
    (void)platform::copy_file(backups / rel_path, game / rel_path);
  }
  auto dirs = j.created_dirs;
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& d : dirs) (void)platform::remove_empty_dir(join(game, d, d.size()));
  remove_tree(backups);
}

// Notes one file the extraction is about to write, keeping a copy of it when
// it exists already.
Status note_write(InstallJournal& j, const fs::path& game, const fs::path& backups,
                  const std::string& rel, const fs::path& target) {
  if (!j.seen.insert(rel).second) return {};  // the zip names it twice
  if (platform::exists_no_follow(target)) {
    if (!platform::is_file(target)) return {};  // a folder: the write itself fails
    fs::path copy = backups / platform::path_from_text(rel);
    Status saved = platform::create_dirs(copy.parent_path());
    if (saved) saved = platform::copy_file(target, copy);
    if (!saved) return std::unexpected("Failed to back up '" + rel + "': " + saved.error());
    j.overwritten.push_back(rel);
    return {};
  }
  j.created.push_back(rel);
  // The folders on the way that do not exist yet are the extraction's own.
  auto parts = safe_components(rel);
  if (!parts) return {};
  std::string prefix;
  bool missing = false;
  for (std::size_t n = 1; n < parts->size(); ++n) {
    if (!prefix.empty()) prefix += '/';
    prefix += (*parts)[n - 1];
    if (!j.known_dirs.insert(prefix).second) continue;
    missing = missing || !platform::exists_no_follow(join(game, *parts, n));
    if (missing) j.created_dirs.emplace_back(parts->begin(), parts->begin() + n);
  }
  return {};
}

// Every path that an installed mod other than `id` lists, with the first
// such mod's id.
std::unordered_map<std::string, std::string> paths_of_other_mods(const Registry& registry,
                                                                  std::string_view id) {
  std::unordered_map<std::string, std::string> out;
  for (const InstalledRecord& r : registry.mods) {
    if (r.id == id) continue;
    for (const std::string& p : r.installedPaths) out.emplace(p, r.id);
  }
  return out;
}

ModEntry entry_from_record(const InstalledRecord& record) {
  ModEntry m;
  m.id = record.id;
  m.name = record.name;
  m.zipFile = record.zipFile;
  return m;
}

}  // namespace

Result<fs::path> mod_backup_dir(const AppHandle& app, std::string_view id) {
  auto data = resolve_app_data_dir(app);
  if (!data) return std::unexpected(data.error());
  std::string key;
  if (!id.empty() && mod_slug(id) == id) {
    key = id;
  } else {
    // Not a slug (the empty id, or a hand-edited record): a name that no
    // slug can be and that cannot leave the folder.
    static constexpr char kHex[] = "0123456789abcdef";
    key = "_";
    for (unsigned char c : id) {
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  return *data / "backups" / key;
}

Result<ModEntry> install_mod(const AppHandle& app, std::string_view id) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto settings = get_settings(app);
  if (!settings) return std::unexpected(settings.error());
  auto game = validated_game_dir(settings->gamePath);
  if (!game) return std::unexpected(game.error());
  auto mods = list_mods(app);
  if (!mods) return std::unexpected(mods.error());
  auto entry = find_mod_by_id(std::move(*mods), id);
  if (!entry) return std::unexpected("Mod '" + std::string(id) + "' not found in library");
  if (entry->installed)
    return std::unexpected("Mod is already installed. Uninstall it first to reinstall.");
  auto registry = load_registry(app);
  if (!registry) return std::unexpected(registry.error());
  auto backups = mod_backup_dir(app, id);
  if (!backups) return std::unexpected(backups.error());
  // Copies left by an install whose record is gone belong to no one now.
  remove_tree(*backups);

  InstallJournal journal;
  auto extracted = extract_mod_zip(
      platform::path_from_text(entry->zipPath), *game, entry->id,
      [&](const std::string& rel, const fs::path& target) {
        return note_write(journal, *game, *backups, rel, target);
      });
  if (!extracted) {
    roll_back(journal, *game, *backups);
    return std::unexpected(extracted.error());
  }
  if (extracted->installedPaths.empty()) {
    roll_back(journal, *game, *backups);
    return std::unexpected("Nothing was extracted from the zip");
  }

  std::string mod_id(id);
  std::erase_if(registry->mods, [&](const InstalledRecord& r) { return r.id == mod_id; });
  registry->mods.push_back(InstalledRecord{
      .id = entry->id,
      .name = entry->name,
      .zipFile = entry->zipFile,
      .installedAt = utc_now(),
      .installedPaths = std::move(extracted->installedPaths),
      .installRoot = std::move(extracted->installRoot),
  });
  if (auto saved = save_registry(app, *registry); !saved) {
    roll_back(journal, *game, *backups);
    return std::unexpected(saved.error());
  }

  // Only what no installed mod lists is the game folder's own and is put
  // back later; another mod's file stays with that mod.
  auto others = paths_of_other_mods(*registry, id);
  for (const std::string& rel : journal.overwritten)
    if (others.contains(rel)) (void)platform::remove_file(*backups / platform::path_from_text(rel));
  if (platform::is_dir(*backups)) remove_empty_folders(*backups);

  auto listed = list_mods(app);
  if (!listed) return std::unexpected(listed.error());
  auto installed = find_mod_by_id(std::move(*listed), id);
  if (!installed) return std::unexpected("Mod missing after install");
  return std::move(*installed);
}

Result<ModEntry> uninstall_mod(const AppHandle& app, std::string_view id) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto settings = get_settings(app);
  if (!settings) return std::unexpected(settings.error());
  // A blank game path would aim the recorded paths at the working folder.
  if (text::trim_unicode_space(settings->gamePath).empty())
    return std::unexpected(validated_game_dir(settings->gamePath).error());
  const fs::path game = platform::path_from_text(settings->gamePath);
  auto registry = load_registry(app);
  if (!registry) return std::unexpected(registry.error());
  auto record_it = std::find_if(registry->mods.begin(), registry->mods.end(),
                                [&](const InstalledRecord& r) { return r.id == id; });
  if (record_it == registry->mods.end())
    return std::unexpected("Mod '" + std::string(id) + "' is not installed");
  const InstalledRecord record = *record_it;
  auto backups = mod_backup_dir(app, id);
  if (!backups) return std::unexpected(backups.error());
  auto others = paths_of_other_mods(*registry, id);

  std::unordered_set<std::string> recorded(record.installedPaths.begin(),
                                           record.installedPaths.end());
  std::unordered_set<std::string> kept;  // files that stay: another mod's, or put back
  std::vector<std::vector<std::string>> prune;
  for (const std::string& rel : record.installedPaths) {
    auto parts = safe_components(rel);
    if (!parts) {
      kept.insert(rel);
      continue;
    }
    fs::path rel_path = platform::path_from_text(rel);
    fs::path target = game / rel_path;
    fs::path copy = *backups / rel_path;
    if (auto other = others.find(rel); other != others.end()) {
      kept.insert(rel);
      // The file's original now belongs with the mod that still lists it.
      if (platform::is_file(copy)) {
        if (auto theirs = mod_backup_dir(app, other->second);
            theirs && !platform::exists_no_follow(*theirs / rel_path) &&
            platform::create_dirs((*theirs / rel_path).parent_path()))
          (void)move_file(copy, *theirs / rel_path);
      }
      continue;
    }
    // The original is copied back, not moved: should the registry not be
    // written below, the record stays and a second uninstall must find the
    // copy again rather than take the restored file for the mod's.
    if (platform::is_file(target)) {
      (void)platform::remove_file(target);
      if (platform::is_file(copy) && platform::copy_file(copy, target)) kept.insert(rel);
      parts->pop_back();
      prune.push_back(std::move(*parts));
    } else if (platform::is_dir(target)) {
      prune.push_back(std::move(*parts));
    } else if (platform::is_file(copy) && !platform::exists_no_follow(target) &&
               platform::create_dirs(target.parent_path()) && platform::copy_file(copy, target)) {
      kept.insert(rel);  // the mod's file is gone already; the original still comes back
    }
  }

  // The mod's own folder: its recorded files and the folders left empty go;
  // files written at run time, and the folders holding them, stay.
  std::string_view root = record.installRoot;
  if (root.size() >= kPluginsRootPrefix.size() && root.starts_with(kPluginsRootPrefix) &&
      !paths::has_parent_or_absolute_component(root)) {
    fs::path root_path = game / platform::path_from_text(root);
    std::string root_rel(root);
    while (root_rel.ends_with('/')) root_rel.pop_back();
    struct Sweep {
      const std::unordered_set<std::string>& recorded;
      const std::unordered_set<std::string>& kept;
      void walk(const fs::path& dir, const std::string& rel) const {
        auto entries = platform::list_dir(dir);
        if (!entries) return;
        for (const platform::DirEntry& e : *entries) {
          fs::path path = dir / e.name;
          std::string child = rel + "/" + platform::path_text(e.name);
          if (e.is_dir) {
            walk(path, child);
            (void)platform::remove_empty_dir(path);
          } else if (recorded.contains(child) && !kept.contains(child)) {
            (void)platform::remove_file(path);
          }
        }
      }
    };
    // A root that is itself a link is not walked: it may lead anywhere.
    std::error_code ec;
    if (platform::is_dir(root_path) && !fs::is_symlink(root_path, ec)) {
      Sweep{recorded, kept}.walk(root_path, root_rel);
      (void)platform::remove_empty_dir(root_path);
    }
  }

  // Folders left empty, deepest first, never the plugins folder or above it.
  std::stable_sort(prune.begin(), prune.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& parts : prune) {
    if (parts.size() <= 2 || parts[0] != "BepInEx" || parts[1] != "plugins") continue;
    for (std::size_t n = parts.size(); n > 2; --n)
      if (!platform::remove_empty_dir(join(game, parts, n))) break;
  }

  std::erase_if(registry->mods, [&](const InstalledRecord& r) { return r.id == id; });
  if (auto saved = save_registry(app, *registry); !saved) return std::unexpected(saved.error());
  remove_tree(*backups);

  auto mods = list_mods(app);
  if (!mods) return std::unexpected(mods.error());
  if (auto entry = find_mod_by_id(std::move(*mods), id)) return std::move(*entry);
  return entry_from_record(record);
}

Result<ModEntry> replace_library_zip(const AppHandle& app, std::string_view id,
                                     const fs::path& source) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto mods = list_mods(app);
  if (!mods) return std::unexpected(mods.error());
  auto entry = find_mod_by_id(std::move(*mods), id);
  if (!entry) return std::unexpected("Mod '" + std::string(id) + "' not found in library");
  return replace_library_zip_file(app, entry->zipFile, source);
}

Result<ModEntry> replace_library_zip_file(const AppHandle& app, std::string_view zip_file,
                                          const fs::path& source) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto mods = list_mods(app);
  if (!mods) return std::unexpected(mods.error());
  auto entry = std::find_if(mods->begin(), mods->end(),
                            [&](const ModEntry& m) { return m.zipFile == zip_file; });
  if (entry == mods->end())
    return std::unexpected("Library zip '" + std::string(zip_file) + "' not found");
  const std::string id = entry->id;
  bool was_installed = entry->installed;
  if (was_installed) {
    // Uninstalling and installing go by id: with a second zip under that id
    // they could act on the other zip.
    for (const ModEntry& other : *mods) {
      if (other.id == id && other.zipFile != entry->zipFile)
        return std::unexpected("The library zips '" + other.zipFile + "' and '" + entry->zipFile +
                               "' share the mod id '" + id + "'. Rename one of them first.");
    }
    // Listing can take a while: ask again right before touching the game.
    if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
    if (auto done = uninstall_mod(app, id); !done) return std::unexpected(done.error());
  }
  fs::path dest = platform::path_from_text(entry->zipPath);
  if (auto made = platform::create_dirs(dest.parent_path()); !made)
    return std::unexpected(made.error());
  if (auto copied = platform::copy_file_durable(source, dest, true); !copied)
    return std::unexpected("Failed to replace library zip: " + copied.error());
  if (was_installed) return install_mod(app, id);
  auto listed = list_mods(app);
  if (!listed) return std::unexpected(listed.error());
  auto after = find_mod_by_zip_file(std::move(*listed), zip_file);
  if (!after) return std::unexpected("Mod missing after zip replace");
  return std::move(*after);
}

}  // namespace manager
