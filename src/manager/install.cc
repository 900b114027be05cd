#include "manager/install.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/path_components.h"
#include "common/rfc3339.h"
#include "common/utf8.h"
#include "listing/mod_id.h"
#include "manager/extract.h"
#include "manager/game.h"
#include "manager/journal.h"
#include "manager/library.h"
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

using platform::EntryKind;

// A relative path for the *_beneath functions ("." components dropped).
fs::path rel_path(std::string_view text) {
  fs::path out;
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

// The key of a mod's backup folder: its id when a slug, else "_" and the
// id's bytes in hex, a name no slug can have and that cannot leave the folder.
std::string backup_key(std::string_view id) {
  if (!id.empty() && mod_slug(id) == id) return std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "_";
  for (unsigned char c : id) {
    key += kHex[c >> 4];
    key += kHex[c & 15];
  }
  return key;
}

// Below the data folder: the mod's backup folder, and the file beside it that
// names the game folder its copies came from.
std::string backup_rel(std::string_view id) { return "backups/" + backup_key(id); }
std::string origin_rel(std::string_view id) { return backup_rel(id) + ".game"; }

EntryKind kind_of(const fs::path& dir, std::string_view rel) {
  auto st = platform::stat_beneath(dir, rel_path(rel));
  return st ? st->kind : EntryKind::kOther;  // a link on the way: treated as not ours
}

// A link at a backup folder's place is taken away as a link, never followed.
void drop_linked_backup_folder(const fs::path& data, std::string_view id) {
  for (std::string rel : {std::string("backups"), backup_rel(id)})
    if (kind_of(data, rel) == EntryKind::kLink) (void)platform::remove_beneath(data, rel_path(rel));
}

// Makes the missing folders of `rel` (all its components) in the journal's
// root, noting each before it is made; `known` caches folders seen.
Status make_dirs_noted(OperationJournal& j, std::string_view root, const std::string& rel,
                       std::unordered_set<std::string>& known) {
  auto parts = safe_components(rel);
  if (!parts)
    return std::unexpected(
        platform::io_error_text(std::make_error_code(std::errc::invalid_argument)));
  for (std::size_t n = 1; n <= parts->size(); ++n) {
    std::string prefix = join_text(*parts, n);
    if (known.contains(prefix)) continue;
    EntryKind kind = kind_of(j.folder(root), prefix);
    if (kind == EntryKind::kMissing) {
      if (auto noted = j.note({"mkdir", std::string(root), prefix, "", ""}); !noted) return noted;
      if (auto made = platform::make_dir_beneath(j.folder(root), rel_path(prefix)); !made)
        return made;
    } else if (kind != EntryKind::kDir) {
      return std::unexpected("'" + prefix + "' is a link or not a folder");
    }
    known.insert(prefix);
  }
  return {};
}

// What one install does, noted in the journal before each change.
struct InstallRun {
  OperationJournal& journal;
  std::string id;
  std::unordered_set<std::string> seen = {};  // relative paths handled
  // Game folders known to exist, each with whether this install makes it.
  std::unordered_map<std::string, bool> game_dirs = {};
  std::unordered_set<std::string> data_dirs = {};            // data folders known to exist
  std::unordered_map<std::string, std::string> copies = {};  // game file -> its saved copy
  bool origin_written = false;

  const fs::path& game() const { return journal.game(); }
  const fs::path& data() const { return journal.data(); }

  // Keeps a copy of the file about to be overwritten: in the backup folder,
  // or, when a copy from an install whose record is gone is there already
  // (the older original), only until the install is recorded.
  Status save_original(const std::string& rel, const std::string& sum) {
    if (!origin_written) {
      if (auto made = make_dirs_noted(journal, "data", backup_rel(id), data_dirs); !made)
        return made;
      if (kind_of(data(), origin_rel(id)) == EntryKind::kMissing) {
        if (auto noted = journal.note({"create", "data", origin_rel(id), "", ""}); !noted)
          return noted;
        if (auto written = platform::write_file_atomic(data() / rel_path(origin_rel(id)),
                                                       platform::path_text(game()));
            !written)
          return written;
      }
      origin_written = true;
    }
    std::string copy = backup_rel(id) + "/" + rel;
    if (kind_of(data(), copy) != EntryKind::kMissing) {
      auto trash = journal.trash_name("data");
      if (!trash) return trash.failure();
      copy = *trash;
    } else {
      auto parts = safe_components(copy);
      if (parts->size() > 1)
        if (auto made =
                make_dirs_noted(journal, "data", join_text(*parts, parts->size() - 1), data_dirs);
            !made)
          return made;
    }
    if (auto noted = journal.note({"create", "data", copy, "", ""}); !noted) return noted;
    fs::path copy_path = rel_path(copy);
    if (auto copied = platform::copy_file_beneath(
            game(), rel_path(rel), data(), copy_path,
            platform::temp_file_name(copy_path.filename().string()), true);
        !copied)
      return copied;
    // Flushed: the copy, its name and this line are on disk before the
    // original is replaced.
    if (auto flushed = platform::flush_beneath(data(), copy_path.parent_path()); !flushed)
      return flushed;
    copies.emplace(rel, copy);
    return journal.note({"overwrite", "game", rel, "data", copy, sum}, true);
  }

  // Answers whether nothing was at `rel`.
  Result<bool> before_write(const std::string& rel, const EntryFacts& facts) {
    const std::string sum = content_sum(facts.size, facts.crc32);
    if (!seen.insert(rel).second) {
      // The zip names it twice: the later entry's bytes are what stays.
      auto copy = copies.find(rel);
      Status noted =
          copy == copies.end()
              ? journal.note({"create", "game", rel, "", "", sum})
              : journal.note({"overwrite", "game", rel, "data", copy->second, sum}, true);
      if (!noted) return noted.failure();
      return false;
    }
    auto parts = safe_components(rel);
    if (!parts) return false;
    bool in_new_dir = false;  // nothing can be in a folder this install makes
    for (std::size_t n = 1; n < parts->size(); ++n) {
      std::string prefix = join_text(*parts, n);
      if (auto known = game_dirs.find(prefix); known != game_dirs.end()) {
        in_new_dir = known->second;
        continue;
      }
      EntryKind kind = in_new_dir ? EntryKind::kMissing : kind_of(game(), prefix);
      if (kind == EntryKind::kMissing) {
        // The extraction makes it next: noted first.
        if (auto noted = journal.note({"mkdir", "game", prefix, "", ""}); !noted)
          return noted.failure();
        in_new_dir = true;
      } else if (kind != EntryKind::kDir) {
        return std::unexpected(game_link_refusal(prefix, "mods are"));
      }
      game_dirs.emplace(prefix, in_new_dir);
    }
    switch (in_new_dir ? EntryKind::kMissing : kind_of(game(), rel)) {
      case EntryKind::kMissing:
        if (auto noted = journal.note({"create", "game", rel, "", "", sum}); !noted)
          return noted.failure();
        return true;
      case EntryKind::kFile:
        if (auto saved = save_original(rel, sum); !saved)
          return std::unexpected("Failed to back up '" + rel + "': " + saved.error());
        return false;
      case EntryKind::kDir:
        return false;  // the write itself fails
      default:
        return std::unexpected(game_link_refusal(rel, "mods are"));
    }
  }
};

// The installed mods other than `id` that list each path, in registry order.
std::unordered_map<std::string, std::vector<std::size_t>> listers(const Registry& registry) {
  std::unordered_map<std::string, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < registry.mods.size(); ++i)
    for (const std::string& p : registry.mods[i].installedPaths) out[p].push_back(i);
  return out;
}

ModEntry entry_from_record(const InstalledRecord& record) {
  ModEntry m;
  m.id = record.id;
  m.name = record.name;
  m.zipFile = record.zipFile;
  return m;
}

// Moves a file (or folder) of the game folder into the trash, deleted once
// the uninstall is recorded. A file on another file system than the game
// folder's trash (BepInEx/plugins mounted on its own) is first copied into
// the data folder's trash, so that a roll-back can still put it back, and
// only then deleted. What cannot go stays where it is (the error says why).
Status trash_game_file(OperationJournal& j, const std::string& rel) {
  auto trash = j.trash_name("game");
  if (!trash) return trash.failure();
  if (auto noted = j.note({"move", "game", rel, "game", *trash}); !noted) return noted;
  auto moved = platform::rename_beneath(j.game(), rel_path(rel), j.game(), rel_path(*trash));
  if (moved ||
      moved.error() !=
          platform::io_error_text(std::make_error_code(std::errc::cross_device_link)) ||
      kind_of(j.game(), rel) != EntryKind::kFile)
    return moved;  // a folder's files go one by one
  auto copy = j.trash_name("data");
  if (!copy) return copy.failure();
  fs::path copy_path = rel_path(*copy);
  Status kept = j.note({"create", "data", *copy, "", ""});
  if (kept)
    kept =
        platform::copy_file_beneath(j.game(), rel_path(rel), j.data(), copy_path,
                                    platform::temp_file_name(copy_path.filename().string()), true);
  if (kept) kept = platform::flush_beneath(j.data(), copy_path.parent_path());
  Result<std::string> sum = kept ? file_content_sum(j.data(), copy_path) : kept.failure();
  if (!sum) return sum.failure();
  kept = j.note({"overwrite", "game", rel, "data", *copy, *sum}, true);
  if (!kept) return kept;
  return platform::remove_beneath(j.game(), rel_path(rel));
}

// Every file below the game folder's `rel` (relative to the game folder);
// false when the tree holds a link or anything but files and folders.
bool files_of_tree(const fs::path& game, const std::string& rel, std::vector<std::string>& out) {
  auto entries = platform::list_dir(game / rel_path(rel));
  if (!entries) return false;
  for (const platform::DirEntry& e : *entries) {
    std::string child = rel + "/" + platform::path_text(e.name);
    if (e.is_dir) {
      if (!files_of_tree(game, child, out)) return false;
    } else if (e.is_file) {
      out.push_back(std::move(child));
    } else {
      return false;
    }
  }
  return true;
}

// Flushes every folder on the way to the mod's files, each once and all at
// the same time, which commits their names (and on ext4 or XFS, their
// sizes, whose data the extraction has written out); the registry's own
// flush after them commits whatever is left. Only what the install wrote,
// never the whole file system: the wait grows with the mod alone, whatever
// other programs write meanwhile.
Status flush_folders(const fs::path& game, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> folders;
  for (const std::string& p : paths)
    for (fs::path dir = rel_path(p).parent_path();
         folders.insert(dir.native()).second && !dir.empty();)
      dir = dir.parent_path();
  return platform::flush_all_beneath(game, std::vector<fs::path>(folders.begin(), folders.end()));
}

// install_mod's work once the game is known not to run, its folder checked
// and any interrupted operation recovered: `entry` (not installed) goes into
// `game`, and `registry`, as loaded, gains its record and is saved.
Status install_loaded(const AppHandle& app, const ModEntry& entry, const fs::path& game,
                      Registry& registry) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  const std::string& id = entry.id;
  drop_linked_backup_folder(*data, id);
  // Copies kept from another game folder are not this one's originals.
  if (kind_of(*data, origin_rel(id)) == EntryKind::kFile) {
    auto origin = platform::read_file_beneath(*data, rel_path(origin_rel(id)));
    if (origin && !same_folder(platform::path_from_text(*origin), game))
      return std::unexpected(
          "The files that mod '" + std::string(id) + "' replaced in the game folder '" + *origin +
          "' are still kept in '" + platform::path_text(*data / rel_path(backup_rel(id))) +
          "'; set that game path again and uninstall the mod there, or move the folder away");
  }

  platform::BeneathFolderCache folders;  // thousands of files in a few folders
  auto journal = OperationJournal::begin(app, "install", id, game);
  if (!journal) return journal.failure();
  InstallRun run{*journal, entry.id};
  auto extracted =
      extract_mod_zip(platform::path_from_text(entry.zipPath), game, entry.id,
                      [&](const std::string& rel, const fs::path&, const EntryFacts& facts) {
                        return run.before_write(rel, facts);
                      });
  if (!extracted) return std::unexpected(with_roll_back(extracted.error(), journal->roll_back()));
  if (extracted->installedPaths.empty())
    return std::unexpected(
        with_roll_back("Nothing was extracted from the zip", journal->roll_back()));
  // The files are on disk before the registry names them.
  if (auto flushed = flush_folders(game, extracted->installedPaths); !flushed)
    return std::unexpected(with_roll_back(flushed.error(), journal->roll_back()));

  std::string mod_id(id);
  Registry with = registry;
  std::erase_if(with.mods, [&](const InstalledRecord& r) { return r.id == mod_id; });
  with.mods.push_back(InstalledRecord{
      .id = entry.id,
      .name = entry.name,
      .zipFile = entry.zipFile,
      .installedAt = utc_now(),
      .installedPaths = std::move(extracted->installedPaths),
      .installRoot = std::move(extracted->installRoot),
  });
  Status saved =
      journal->note({"commit", "", "", "", format_rfc3339_utc(with.mods.back().installedAt)}, true);
  if (saved) saved = save_registry(app, with);
  if (!saved) return std::unexpected(with_roll_back(saved.error(), journal->roll_back()));
  journal->finish();
  registry = std::move(with);

  return {};
}

// uninstall_mod's work once the game is known not to run, its folder checked
// and any interrupted operation recovered: the mod's files leave `game`, and
// `registry`, as loaded, loses its record and is saved. Answers the record;
// the error about copies kept from another game folder comes after the save.
Result<InstalledRecord> uninstall_loaded(const AppHandle& app, std::string_view id,
                                         const fs::path& game, Registry& registry) {
  auto record_it = std::find_if(registry.mods.begin(), registry.mods.end(),
                                [&](const InstalledRecord& r) { return r.id == id; });
  if (record_it == registry.mods.end())
    return std::unexpected("Mod '" + std::string(id) + "' is not installed");
  const std::size_t self = static_cast<std::size_t>(record_it - registry.mods.begin());
  const InstalledRecord record = *record_it;
  auto data_dir = resolve_app_data_dir(app);
  if (!data_dir) return data_dir.failure();
  const fs::path data = *data_dir;
  drop_linked_backup_folder(data, id);
  const std::string backups = backup_rel(id);

  // Originals go back only into the game folder they came from.
  bool same_game = true;
  std::string origin_text;
  if (kind_of(data, origin_rel(id)) == EntryKind::kFile) {
    auto origin = platform::read_file_beneath(data, rel_path(origin_rel(id)));
    if (origin) {
      origin_text = *origin;
      same_game = same_folder(platform::path_from_text(*origin), game);
    }
  }

  platform::BeneathFolderCache folders;  // thousands of files in a few folders
  auto journal = OperationJournal::begin(app, "uninstall", id, game);
  if (!journal) return journal.failure();
  OperationJournal& j = *journal;
  auto lists = listers(registry);
  std::unordered_set<std::string> data_dirs, game_dirs;

  std::unordered_set<std::string> recorded(record.installedPaths.begin(),
                                           record.installedPaths.end());
  std::unordered_set<std::string> kept;  // files that stay: another mod's, or put back
  std::vector<std::vector<std::string>> prune;
  const bool has_backups = kind_of(data, backups) != EntryKind::kMissing;

  // The mod's own folder holding nothing but its recorded files, none shared
  // or saved (the usual case), goes to the trash in one move.
  std::unordered_set<std::string> moved;
  if (auto root_parts = safe_components(record.installRoot); root_parts && root_parts->size() > 2 &&
                                                             (*root_parts)[0] == "BepInEx" &&
                                                             (*root_parts)[1] == "plugins") {
    std::string own = join_text(*root_parts, root_parts->size());
    std::vector<std::string> files;
    if (root_parts->size() == 3 && own == record.installRoot &&
        kind_of(game, own) == EntryKind::kDir && files_of_tree(game, own, files) &&
        std::all_of(files.begin(), files.end(),
                    [&](const std::string& f) {
                      return recorded.contains(f) && lists[f].size() == 1 &&
                             (!has_backups ||
                              kind_of(data, backups + "/" + f) == EntryKind::kMissing);
                    }) &&
        trash_game_file(j, own))
      moved.insert(files.begin(), files.end());
  }

  for (const std::string& rel : record.installedPaths) {
    if (moved.contains(rel)) continue;
    auto parts = safe_components(rel);
    if (!parts) {
      kept.insert(rel);
      continue;
    }
    std::string copy = backups + "/" + rel;
    bool has_copy = has_backups && kind_of(data, copy) == EntryKind::kFile;
    const auto& mods_listing = lists[rel];
    auto later = std::find_if(mods_listing.begin(), mods_listing.end(), [&](std::size_t i) {
      return i > self && registry.mods[i].id != record.id;
    });
    if (later != mods_listing.end()) {
      // A later mod overwrote this one's file and keeps its bytes: those now
      // give way to what this mod had saved (or to nothing).
      kept.insert(rel);
      std::string theirs = backup_rel(registry.mods[*later].id) + "/" + rel;
      if (kind_of(data, theirs) == EntryKind::kFile) {
        auto trash = j.trash_name("data");
        if (trash && j.note({"move", "data", theirs, "data", *trash}))
          (void)platform::rename_beneath(data, rel_path(theirs), data, rel_path(*trash));
      }
      if (has_copy) {
        auto theirs_parts = safe_components(theirs);
        if (make_dirs_noted(j, "data", join_text(*theirs_parts, theirs_parts->size() - 1),
                            data_dirs) &&
            j.note({"move", "data", copy, "data", theirs}))
          (void)platform::rename_beneath(data, rel_path(copy), data, rel_path(theirs));
        (void)j.note({"tidy", "data", backup_rel(registry.mods[*later].id), "data",
                      origin_rel(registry.mods[*later].id)});
      }
      continue;
    }
    EntryKind kind = kind_of(game, rel);
    if (kind == EntryKind::kLink || kind == EntryKind::kOther) {
      kept.insert(rel);  // a link (or one on the way) stays where it is
      continue;
    }
    if (has_copy && same_game) {
      // The mod's file goes first; one that stays would be replaced for good.
      if (kind == EntryKind::kFile)
        if (auto trashed = trash_game_file(j, rel); !trashed)
          return std::unexpected(with_roll_back(
              "Failed to put back '" + rel + "': " + trashed.error(), j.roll_back()));
      Status put = parts->size() > 1
                       ? make_dirs_noted(j, "game", join_text(*parts, parts->size() - 1), game_dirs)
                       : Status{};
      std::string temp = platform::temp_file_name(parts->back());
      Result<std::string> sum = put ? file_content_sum(data, rel_path(copy)) : put.failure();
      if (!sum) put = sum.failure();
      if (put) put = j.note({"restore", "game", rel, "", temp, *sum});
      if (put)
        put = platform::copy_file_beneath(data, rel_path(copy), game, rel_path(rel), temp, true);
      // The original and its name are on disk, and read back whole, before
      // its copy may go.
      if (put) put = platform::flush_beneath(game, rel_path(rel).parent_path());
      if (put) {
        auto same = platform::same_content_beneath(data, rel_path(copy), game, rel_path(rel));
        if (!same)
          put = same.failure();
        else if (!*same)
          put = std::unexpected(platform::io_error_text(std::make_error_code(std::errc::io_error)));
      }
      if (!put)
        return std::unexpected(
            with_roll_back("Failed to put back '" + rel + "': " + put.error(), j.roll_back()));
      (void)j.note({"drop", "data", copy, "", ""});
      kept.insert(rel);
      parts->pop_back();
      prune.push_back(std::move(*parts));
      continue;
    }
    if (!has_copy && mods_listing.size() > 1) {
      kept.insert(rel);  // an earlier mod lists it too
      continue;
    }
    if (kind == EntryKind::kFile) {
      (void)trash_game_file(j, rel);  // one that cannot go stays, as the record goes
      parts->pop_back();
      prune.push_back(std::move(*parts));
    } else if (kind == EntryKind::kDir) {
      prune.push_back(std::move(*parts));
    }
  }

  // The sweep of the mod's own folder: its recorded files and the folders
  // left empty go; what the game or the mod wrote at run time stays.
  std::string_view root = record.installRoot;
  if (root.size() >= kPluginsRootPrefix.size() && root.starts_with(kPluginsRootPrefix) &&
      !paths::has_parent_or_absolute_component(root) && root.find('\0') == std::string_view::npos) {
    std::string root_rel(root);
    while (root_rel.ends_with('/')) root_rel.pop_back();
    struct Sweep {
      OperationJournal& j;
      const std::unordered_set<std::string>& recorded;
      const std::unordered_set<std::string>& kept;
      void walk(const std::string& rel) const {
        auto entries = platform::list_dir(j.game() / rel_path(rel));
        if (!entries) return;
        for (const platform::DirEntry& e : *entries) {
          std::string child = rel + "/" + platform::path_text(e.name);
          if (e.is_dir) {
            walk(child);
            remove_dir(child);
          } else if (e.is_file && recorded.contains(child) && !kept.contains(child)) {
            (void)trash_game_file(j, child);
          }
        }
      }
      void remove_dir(const std::string& rel) const {
        auto listed = platform::list_dir(j.game() / rel_path(rel));
        if (!listed || !listed->empty()) return;
        if (j.note({"rmdir", "game", rel, "", ""}))
          (void)platform::remove_empty_dir_beneath(j.game(), rel_path(rel));
      }
    };
    // Only a real folder, reached without a link, is walked.
    if (kind_of(game, root_rel) == EntryKind::kDir) {
      Sweep sweep{j, recorded, kept};
      sweep.walk(root_rel);
      sweep.remove_dir(root_rel);
    }
  }

  // Folders left empty, deepest first, never the plugins folder or above it.
  // Each folder is tried once, however many of its files went: one that
  // still holds something keeps its parents too.
  std::vector<std::pair<std::size_t, std::string>> emptied;  // (depth, folder)
  std::unordered_set<std::string> listed_once;
  for (const auto& parts : prune) {
    if (parts.size() <= 2 || parts[0] != "BepInEx" || parts[1] != "plugins") continue;
    for (std::size_t n = parts.size(); n > 2; --n) {
      std::string dir = join_text(parts, n);
      if (!listed_once.insert(dir).second) break;  // its parents are in too
      emptied.emplace_back(n, std::move(dir));
    }
  }
  std::stable_sort(emptied.begin(), emptied.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, dir] : emptied) {
    if (kind_of(game, dir) != EntryKind::kDir) continue;
    auto listed = platform::list_dir(game / rel_path(dir));
    if (!listed || !listed->empty()) continue;
    if (!j.note({"rmdir", "game", dir, "", ""})) break;
    (void)platform::remove_empty_dir_beneath(game, rel_path(dir));
  }

  // Copies from another game folder stay, set aside under a name of their own.
  std::string kept_copies;
  if (!same_game && kind_of(data, backups) == EntryKind::kDir) {
    std::string aside = backups + ".kept-" + std::to_string(utc_now().time_since_epoch().count());
    if (j.note({"move", "data", backups, "data", aside}) &&
        platform::rename_beneath(data, rel_path(backups), data, rel_path(aside))) {
      if (j.note({"move", "data", origin_rel(id), "data", aside + ".game"}))
        (void)platform::rename_beneath(data, rel_path(origin_rel(id)), data,
                                       rel_path(aside + ".game"));
      kept_copies = platform::path_text(data / rel_path(aside));
    }
  } else {
    (void)j.note({"tidy", "data", backups, "data", origin_rel(id)});
  }
  (void)j.note({"tidy", "data", "backups", "", ""});

  Registry without = registry;
  std::erase_if(without.mods, [&](const InstalledRecord& r) { return r.id == id; });
  Status saved = j.note({"commit", "", "", "", ""}, true);
  if (saved) saved = save_registry(app, without);
  if (!saved) return std::unexpected(with_roll_back(saved.error(), j.roll_back()));
  j.finish();
  registry = std::move(without);

  // The uninstall is done; where the kept copies are is only worth a note.
  if (!kept_copies.empty())
    std::fprintf(stderr,
                 "Mod '%s' was uninstalled, but the files it replaced came from '%s', not from "
                 "the game folder now set; they were not put back and are kept in '%s'\n",
                 std::string(id).c_str(), origin_text.c_str(), kept_copies.c_str());
  return record;
}

}  // namespace

Result<fs::path> mod_backup_dir(const AppHandle& app, std::string_view id) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  return *data / "backups" / backup_key(id);
}

Result<ModEntry> install_mod(const AppHandle& app, std::string_view id) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  // An interrupted change is put back first: its refusal (its game folder
  // not there yet) says more than the check of the folder set now.
  if (auto recovered = recover_interrupted_operation(app); !recovered) return recovered.failure();
  auto game = validated_game_dir(settings->gamePath);
  if (!game) return game.failure();
  if (auto made = make_library_folder(app, *settings); !made) return made.failure();
  auto state = load_state(app, std::move(*settings), false);
  if (!state) return state.failure();
  auto mods = list_mods(app, *state);
  if (!mods) return mods.failure();
  auto entry = find_mod_by_id(std::move(*mods), id);
  if (!entry) return std::unexpected("Mod '" + std::string(id) + "' not found in library");
  if (entry->installed)
    return std::unexpected("Mod is already installed. Uninstall it first to reinstall.");
  if (auto done = install_loaded(app, *entry, *game, state->registry); !done) return done.failure();

  // Listed again: a failure here comes with the mod installed and recorded.
  auto installed = library_entry(app, *state, entry->zipFile);
  if (!installed) return installed.failure();
  if (!*installed) return std::unexpected("Mod missing after install");
  return std::move(**installed);
}

namespace {

// The game folder an uninstall of `id` deletes in, once the registry is
// known to hold the mod: "Mod '<id>' is not installed" comes first, whatever
// the game path. The folder must hold QuillMarsh.exe, so that an unmounted
// drive's empty mount point never receives the saved originals.
Result<fs::path> uninstall_game_dir(std::string_view id, const LoadedState& state) {
  if (std::none_of(state.registry.mods.begin(), state.registry.mods.end(),
                   [&](const InstalledRecord& r) { return r.id == id; }))
    return std::unexpected("Mod '" + std::string(id) + "' is not installed");
  return game_dir_with_exe(state.settings.gamePath);
}

}  // namespace

Result<ModEntry> uninstall_mod(const AppHandle& app, std::string_view id) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto state = load_state(app);
  if (!state) return state.failure();
  auto record = uninstall_from_state(app, id, *state);
  if (!record) return record.failure();
  // Listed again: a failure here comes with the uninstall complete.
  auto mods = list_mods(app, *state);
  if (!mods) return mods.failure();
  if (auto entry = find_mod_by_id(std::move(*mods), id)) return std::move(*entry);
  return entry_from_record(*record);
}

Result<InstalledRecord> uninstall_from_state(const AppHandle& app, std::string_view id,
                                             LoadedState& state) {
  auto game_dir = uninstall_game_dir(id, state);
  if (!game_dir) return game_dir.failure();
  return uninstall_loaded(app, id, *game_dir, state.registry);
}

namespace {

constexpr std::string_view kPendingName = "replace.pending";

// After the old zip went in again: the mod's old record back in its old
// place, holding what the new install of it wrote (the same files, as the
// game folder is the same), so the registry is as before the replacement.
Status restore_record(const AppHandle& app, const InstalledRecord& old, std::uint64_t position,
                      Registry& registry) {
  auto now = std::find_if(registry.mods.begin(), registry.mods.end(),
                          [&](const InstalledRecord& r) { return r.id == old.id; });
  if (now == registry.mods.end()) return {};
  InstalledRecord back = old;
  back.installedPaths = now->installedPaths;
  back.installRoot = now->installRoot;
  Registry before = registry;
  std::erase_if(before.mods, [&](const InstalledRecord& r) { return r.id == old.id; });
  before.mods.insert(before.mods.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                               position, before.mods.size())),
                     std::move(back));
  if (auto saved = save_registry(app, before); !saved) return saved;
  registry = std::move(before);
  return {};
}

// The note goes once the replacement ended: flushed, so that a power cut
// cannot bring it back to undo an end already reported. Its marker in the
// game folder goes first: a note without it is only ever ended.
void end_pending(const fs::path& data, const PendingReplacement& pending) {
  if (is_marker_name(pending.gameMark))
    (void)platform::remove_empty_dir_beneath(platform::path_from_text(pending.game),
                                             rel_path(pending.gameMark));
  (void)platform::remove_beneath(data, rel_path(kPendingName));
  (void)platform::sync_dir_entries(data);
}

// A copy of the new zip that is not wanted any more goes, for good, before
// the old zip is installed again: a note found later then means "as before".
// While it stays, the old zip is not installed again.
Status drop_staged(const fs::path& staged) {
  if (!platform::is_file(staged)) return {};
  if (auto gone = platform::remove_file(staged); !gone) return gone;
  return platform::sync_dir_entries(staged.parent_path());
}

// Replaces the zip of the installed mod `entry` at `dest`, all or nothing.
// The new zip is staged beside the old one and checked whole before the mod
// is touched; the old zip keeps its name until the new one is installed, and
// a failure after the uninstall installs the old zip again, so the library,
// the game folder and the registry end as they were. The whole is noted in
// replace.pending first, so that a crash part-way is ended by the next
// start (finish_interrupted_replacement).
Status replace_installed(const AppHandle& app, const ModEntry& entry, const fs::path& game,
                         const fs::path& source, const fs::path& dest, LoadedState& state) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  const fs::path folder = dest.parent_path();
  (void)platform::remove_stale_temp_files(folder);  // a replacement killed part-way
  const fs::path staged = folder / platform::temp_file_name(dest.filename().native());
  if (auto copied = platform::copy_file_durable(source, staged, false); !copied)
    return std::unexpected("Failed to replace library zip: " + copied.error());
  auto checked = check_mod_zip(staged, entry.id);
  Status status;
  if (!checked)
    status = checked.failure();
  else if (checked->installedPaths.empty())
    status = std::unexpected("Nothing was extracted from the zip");
  // The listing and the check take time: the game may have started since.
  else if (is_game_running())
    status = std::unexpected(std::string(kGameRunningText));
  auto old = std::find_if(state.registry.mods.begin(), state.registry.mods.end(),
                          [&](const InstalledRecord& r) { return r.id == entry.id; });
  if (status && old == state.registry.mods.end())
    status = std::unexpected("Mod '" + entry.id + "' is not installed");
  PendingReplacement pending;
  Result<std::string> copy_sum =
      status ? file_content_sum(folder, staged.filename()) : Result<std::string>(std::string());
  if (status && !copy_sum)
    status = std::unexpected("Failed to replace library zip: " + copy_sum.error());
  if (status) {
    pending = {.id = entry.id,
               .game = platform::path_text(game),
               .gameId = {},
               .gameMark = new_marker_name(),
               .zip = platform::path_text(dest),
               .staged = platform::path_text(staged),
               .stagedSum = *copy_sum,
               .stagedDevice = 0,
               .stagedInode = 0,
               .position = static_cast<std::uint64_t>(old - state.registry.mods.begin()),
               .record = *old};
    status = platform::write_file_atomic(*data / rel_path(kPendingName),
                                         json::write(pending, json::Style::Compact));
    if (!status) status = std::unexpected("Failed to replace library zip: " + status.error());
    // The game folder holds the marker before the mod in it is touched.
    if (status && !(status = platform::make_dir_beneath(game, rel_path(pending.gameMark)))) {
      status = std::unexpected("Failed to replace library zip: " + status.error());
      end_pending(*data, pending);
    }
  }
  if (!status) {
    (void)platform::remove_file(staged);
    return status;
  }

  if (auto done = uninstall_loaded(app, entry.id, game, state.registry); !done) {
    (void)platform::remove_file(staged);
    end_pending(*data, pending);
    return done.failure();
  }
  // As the listing names a library mod without a record.
  ModEntry fresh = entry;
  fresh.name = display_name(file_stem(fresh.zipFile));
  fresh.zipPath = platform::path_text(staged);
  status = install_loaded(app, fresh, game, state.registry);
  if (status) {
    Status renamed = platform::rename_path(staged, dest);
    if (renamed) {
      (void)platform::sync_dir_entries(folder);
      test_crash_point();
      end_pending(*data, pending);
      return {};
    }
    status = std::unexpected("Failed to replace library zip: " + renamed.error());
    // Kept noted: the next start tries the rename again.
    if (auto undone = uninstall_loaded(app, entry.id, game, state.registry); !undone)
      return std::unexpected(status.error() + "; the new version of mod '" + entry.id +
                             "' stays enabled: " + undone.error());
  }
  // Kept noted when the copy cannot go: the next start tries again.
  if (auto dropped = drop_staged(staged); !dropped)
    return std::unexpected(status.error() + "; mod '" + entry.id +
                           "' could not be enabled again with its old zip: " + dropped.error());
  if (auto back = install_loaded(app, entry, game, state.registry); !back) {
    end_pending(*data, pending);
    return std::unexpected(status.error() + "; mod '" + entry.id +
                           "' could not be enabled again with its old zip: " + back.error());
  }
  // Failing, the record just written stands: the mod is installed either way.
  (void)restore_record(app, pending.record, pending.position, state.registry);
  end_pending(*data, pending);
  return status;
}

// A note read back from the data folder names only what a replacement of
// this program writes: a zip directly in the library folder, the copy beside
// it under a temporary name of that zip (a regular file, or gone), and the
// record of that zip's mod. Anything else is refused and nothing is touched.
Status check_pending_paths(const AppHandle& app, const PendingReplacement& pending,
                           const fs::path& note) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  auto library = get_library_path(app, *settings);
  if (!library) return library.failure();
  const fs::path zip = platform::path_from_text(pending.zip);
  const fs::path staged = platform::path_from_text(pending.staged);
  const std::string zip_name = platform::path_text(zip.filename());
  const std::string staged_name = platform::path_text(staged.filename());
  bool confined =
      zip.is_absolute() && !paths::has_parent_or_absolute_component(zip.relative_path().native()) &&
      pending.zip.find('\0') == std::string::npos && has_zip_extension(zip_name) &&
      same_path(zip.parent_path(), *library) && staged.parent_path() == zip.parent_path() &&
      staged_name.starts_with(zip_name + std::string(platform::kTempFileMark)) &&
      pending.staged.find('\0') == std::string::npos && pending.record.id == pending.id &&
      pending.record.zipFile == zip_name && mod_slug(file_stem(zip_name)) == pending.id &&
      (pending.gameMark.empty() || is_marker_name(pending.gameMark));
  if (confined) {
    auto kind = platform::stat_beneath(zip.parent_path(), staged.filename());
    confined = kind && (kind->kind == EntryKind::kFile || kind->kind == EntryKind::kMissing);
  }
  if (confined) return {};
  return std::unexpected("'" + platform::path_text(note) +
                         "' names files outside the library folder '" +
                         platform::path_text(*library) +
                         "'. Nothing was changed: move it out of the way, then try again.");
}

// A replacement that loads the state, lists the library and asks whether the
// game runs, once each; `choose` names the zip to replace from the listing.
template <class Choose>
Result<ModEntry> replace_chosen(const AppHandle& app, const fs::path& source, Choose choose) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto state = load_state(app);
  if (!state) return state.failure();
  auto mods = list_mods(app, *state);
  if (!mods) return mods.failure();
  Result<std::string> zip_file = choose(*mods);
  if (!zip_file) return zip_file.failure();
  return replace_library_zip_file(app, *zip_file, source, *state, *mods);
}

}  // namespace

Result<ModEntry> replace_library_zip(const AppHandle& app, std::string_view id,
                                     const fs::path& source) {
  return replace_chosen(app, source, [&](const std::vector<ModEntry>& mods) -> Result<std::string> {
    for (const ModEntry& m : mods)
      if (m.id == id) return m.zipFile;
    return std::unexpected("Mod '" + std::string(id) + "' not found in library");
  });
}

Result<ModEntry> replace_library_zip_file(const AppHandle& app, std::string_view zip_file,
                                          const fs::path& source) {
  return replace_chosen(
      app, source, [&](const std::vector<ModEntry>&) { return Result<std::string>(zip_file); });
}

Result<ModEntry> replace_library_zip_file(const AppHandle& app, std::string_view zip_file,
                                          const fs::path& source, LoadedState& state,
                                          const std::vector<ModEntry>& mods) {
  auto entry = std::find_if(mods.begin(), mods.end(),
                            [&](const ModEntry& m) { return m.zipFile == zip_file; });
  if (entry == mods.end())
    return std::unexpected("Library zip '" + std::string(zip_file) + "' not found");
  const std::string id = entry->id;
  Result<fs::path> game;
  if (entry->installed) {
    // Uninstalling and installing go by id: with a second zip under that id
    // they could act on the other zip.
    for (const ModEntry& other : mods) {
      if (other.id == id && other.zipFile != entry->zipFile)
        return std::unexpected("The library zips '" + other.zipFile + "' and '" + entry->zipFile +
                               "' share the mod id '" + id + "'. Rename one of them first.");
    }
    game = validated_game_dir(state.settings.gamePath);
    if (!game) return game.failure();
  }
  fs::path dest = platform::path_from_text(entry->zipPath);
  if (auto made = platform::create_dirs(dest.parent_path()); !made) return made.failure();
  if (entry->installed) {
    if (auto done = replace_installed(app, *entry, *game, source, dest, state); !done)
      return done.failure();
  } else if (auto copied = platform::copy_file_durable(source, dest, true); !copied) {
    return std::unexpected("Failed to replace library zip: " + copied.error());
  }
  auto after = library_entry(app, state, zip_file);
  if (!after) return after.failure();
  if (!*after) return std::unexpected("Mod missing after zip replace");
  return std::move(**after);
}

namespace {

// The noted replacement, read back and checked; none when no note is there.
Result<std::optional<PendingReplacement>> read_pending(const AppHandle& app, const fs::path& data) {
  const fs::path note = data / rel_path(kPendingName);
  EntryKind kind = kind_of(data, kPendingName);
  if (kind == EntryKind::kMissing) return std::nullopt;
  if (kind != EntryKind::kFile) return std::unexpected(not_ours_text(note));
  auto text = platform::read_file_beneath(data, rel_path(kPendingName), kMaxJournalBytes);
  if (!text) return text.failure();
  auto pending = json::read_text<PendingReplacement>(*text);
  if (!pending)
    return std::unexpected("'" + platform::path_text(note) +
                           "' does not hold a zip replacement of this program. Move it out of "
                           "the way, then try again.");
  if (auto confined = check_pending_paths(app, *pending, note); !confined)
    return confined.failure();
  return std::optional<PendingReplacement>(std::move(*pending));
}

// Whether the library zip is the checked copy, renamed: it holds what the
// copy held (older notes: it is the very file).
bool zip_holds_copy(const PendingReplacement& pending, const fs::path& zip) {
  if (pending.stagedSum.empty()) {
    auto id = platform::file_identity(zip);
    return id && id->device == pending.stagedDevice && id->inode == pending.stagedInode;
  }
  auto sum = file_content_sum(zip.parent_path(), zip.filename());
  return sum && *sum == pending.stagedSum;
}

}  // namespace

Status finish_interrupted_replacement(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto read = read_pending(app, *data);
  if (!read) return read.failure();
  if (!*read) return {};
  const auto pending = &**read;
  // Installs wait until the game is closed; the next changing command ends it.
  if (is_game_running()) return {};
  if (auto checked = check_recovery_game_folder(
          app, {"begin", "install", pending->game,
                pending->gameMark.empty() ? pending->gameId : pending->gameMark, pending->id});
      !checked)
    return checked;
  const fs::path game = platform::path_from_text(pending->game);
  const fs::path zip = platform::path_from_text(pending->zip);
  const fs::path staged = platform::path_from_text(pending->staged);
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  auto now = std::find_if(registry->mods.begin(), registry->mods.end(),
                          [&](const InstalledRecord& r) { return r.id == pending->id; });
  const bool reinstalled =
      now != registry->mods.end() && now->installedAt != pending->record.installedAt;

  // The copy was renamed over the zip (after its install was recorded), or
  // its install is recorded and the copy is there: as after.
  if (zip_holds_copy(*pending, zip)) {
    end_pending(*data, *pending);
    return {};
  }
  if (reinstalled && platform::is_file(staged)) {
    if (auto renamed = platform::rename_path(staged, zip); !renamed)
      return std::unexpected("Failed to replace library zip: " + renamed.error());
    (void)platform::sync_dir_entries(zip.parent_path());
    end_pending(*data, *pending);
    return {};
  }
  // Otherwise as before: the old zip installed with its old record, in the
  // folder that holds the replacement's marker and nowhere else.
  if ((now == registry->mods.end() || reinstalled) && is_marker_name(pending->gameMark) &&
      kind_of(game, pending->gameMark) != EntryKind::kDir)
    return std::unexpected(
        foreign_game_folder_text(app, pending->game, "zip replacement", pending->gameMark));
  if (auto dropped = drop_staged(staged); !dropped) return dropped;
  if (reinstalled)
    if (auto undone = uninstall_loaded(app, pending->id, game, *registry); !undone)
      return undone.failure();
  if (now == registry->mods.end() || reinstalled) {
    ModEntry old = entry_from_record(pending->record);
    old.zipPath = pending->zip;
    if (auto back = install_loaded(app, old, game, *registry); !back) return back;
    if (auto restored = restore_record(app, pending->record, pending->position, *registry);
        !restored)
      return restored;
  }
  end_pending(*data, *pending);
  return {};
}

Result<bool> drop_interrupted_replacement(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto pending = read_pending(app, *data);
  if (!pending) return pending.failure();
  if (!*pending) return false;
  const PendingReplacement& p = **pending;
  const fs::path game = platform::path_from_text(p.game);
  const bool in_place = is_marker_name(p.gameMark) ? kind_of(game, p.gameMark) == EntryKind::kDir
                                                   : platform::is_file(game / kGameExeName);
  if (in_place)
    return std::unexpected("The game folder '" + p.game +
                           "' of the interrupted zip replacement is in place: start the program "
                           "again or retry, and the replacement is ended there. Nothing was "
                           "dropped.");
  const fs::path zip = platform::path_from_text(p.zip);
  if (!zip_holds_copy(p, zip))
    if (auto dropped = drop_staged(platform::path_from_text(p.staged)); !dropped)
      return dropped.failure();
  end_pending(*data, p);
  return true;
}

}  // namespace manager
