// uninstall_mod: the files a mod's record lists leave the game folder, each
// change noted in the journal first, the originals its install saved go
// back, and the record leaves registry.json.
#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/path_components.h"
#include "common/rfc3339.h"
#include "manager/game.h"
#include "manager/game_files.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::string_view kPluginsRootPrefix = "BepInEx/plugins/";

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

// Where the mod's saved originals came from. They go back only into the
// game folder they came from; without a readable note, that is `game`.
struct CopiesOrigin {
  bool same_game = true;
  std::string text;  // the noted game folder, empty when none was read
};

CopiesOrigin copies_origin(const fs::path& data, std::string_view id, const fs::path& game) {
  CopiesOrigin out;
  if (auto origin = saved_copies_origin(data, id)) {
    out.text = std::move(*origin);
    out.same_game = same_folder(platform::path_from_text(out.text), game);
  }
  return out;
}

// What one uninstall shares between its steps, from the journal's start to
// the registry's save.
struct UninstallRun {
  OperationJournal& journal;
  const fs::path& game;
  const fs::path& data;
  const Registry& registry;       // as loaded, still holding the record
  const InstalledRecord& record;  // the mod's
  std::size_t self;               // the record's place in registry.mods
  bool same_game;                 // the saved originals came from `game`
  std::string backups;            // the mod's backup folder below `data`
  bool has_backups;               // something is at its place
  std::unordered_map<std::string, std::vector<std::size_t>> lists;  // listers(registry)
  std::unordered_set<std::string> recorded;                         // the record's paths
  std::unordered_set<std::string> data_dirs = {}, game_dirs = {};   // folders known to exist
  std::unordered_set<std::string> moved = {};        // files gone with the mod's own folder
  std::unordered_set<std::string> kept = {};         // files that stay: another mod's, or put back
  std::vector<std::vector<std::string>> prune = {};  // folders that may be left empty
};

// The mod's own folder holding nothing but its recorded files, none shared
// or saved (the usual case), goes to the trash in one move.
void trash_own_folder(UninstallRun& run) {
  auto parts = safe_components(run.record.installRoot);
  if (!parts || parts->size() != 3 || (*parts)[0] != "BepInEx" || (*parts)[1] != "plugins") return;
  const std::string own = join_text(*parts, parts->size());
  std::vector<std::string> files;
  if (own == run.record.installRoot && kind_of(run.game, own) == EntryKind::kDir &&
      files_of_tree(run.game, own, files) &&
      std::all_of(files.begin(), files.end(),
                  [&](const std::string& f) {
                    return run.recorded.contains(f) && run.lists[f].size() == 1 &&
                           (!run.has_backups ||
                            kind_of(run.data, run.backups + "/" + f) == EntryKind::kMissing);
                  }) &&
      trash_game_file(run.journal, own))
    run.moved.insert(files.begin(), files.end());
}

// One path of the record, in the game folder (safe_components) and in the
// mod's backup folder.
struct RecordedFile {
  const std::string& rel;
  std::vector<std::string> parts;
  std::string copy;  // where the mod's saved original of it is
  bool has_copy;     // a regular file is there
};

// A later mod overwrote this one's file and keeps its bytes: those now give
// way to what this mod had saved (or to nothing).
void give_way_to_later_mod(UninstallRun& run, const RecordedFile& f, std::size_t later) {
  OperationJournal& j = run.journal;
  const std::string& later_id = run.registry.mods[later].id;
  run.kept.insert(f.rel);
  std::string theirs = backup_rel(later_id) + "/" + f.rel;
  if (kind_of(run.data, theirs) == EntryKind::kFile) {
    auto trash = j.trash_name("data");
    if (trash && j.note({"move", "data", theirs, "data", *trash}))
      (void)platform::rename_beneath(run.data, rel_path(theirs), run.data, rel_path(*trash));
  }
  if (f.has_copy) {
    auto theirs_parts = safe_components(theirs);
    if (make_dirs_noted(j, "data", join_text(*theirs_parts, theirs_parts->size() - 1),
                        run.data_dirs) &&
        j.note({"move", "data", f.copy, "data", theirs}))
      (void)platform::rename_beneath(run.data, rel_path(f.copy), run.data, rel_path(theirs));
    (void)j.note({"tidy", "data", backup_rel(later_id), "data", origin_rel(later_id)});
  }
}

// The saved original goes back in place of the mod's file. Errors: "Failed
// to put back '<path>': <io error>", the whole uninstall rolled back.
Status put_back_original(UninstallRun& run, RecordedFile& f, EntryKind kind) {
  OperationJournal& j = run.journal;
  const std::string& rel = f.rel;
  auto failed = [&](const std::string& error) -> Status {
    return std::unexpected(
        with_roll_back("Failed to put back '" + rel + "': " + error, j.roll_back()));
  };
  // The mod's file goes first; one that stays would be replaced for good.
  if (kind == EntryKind::kFile)
    if (auto trashed = trash_game_file(j, rel); !trashed) return failed(trashed.error());
  Status put =
      f.parts.size() > 1
          ? make_dirs_noted(j, "game", join_text(f.parts, f.parts.size() - 1), run.game_dirs)
          : Status{};
  std::string temp = platform::temp_file_name(f.parts.back());
  Result<std::string> sum = put ? file_content_sum(run.data, rel_path(f.copy)) : put.failure();
  if (!sum) put = sum.failure();
  if (put)
    put = j.note({.op = "restore",
                  .root = "game",
                  .path = rel,
                  .to_path = temp,
                  .sum = *sum,
                  .from = f.copy});
  if (put)
    put = platform::copy_file_beneath(run.data, rel_path(f.copy), run.game, rel_path(rel), temp,
                                      true);
  // The original and its name are on disk, and read back whole, before
  // its copy may go.
  if (put) put = platform::flush_beneath(run.game, rel_path(rel).parent_path());
  if (put) {
    auto same = platform::same_content_beneath(run.data, rel_path(f.copy), run.game, rel_path(rel));
    if (!same)
      put = same.failure();
    else if (!*same)
      put = std::unexpected(platform::io_error_text(std::make_error_code(std::errc::io_error)));
  }
  if (!put) return failed(put.error());
  (void)j.note({"drop", "data", f.copy, "", ""});
  run.kept.insert(rel);
  f.parts.pop_back();
  run.prune.push_back(std::move(f.parts));
  return {};
}

// The mod's own file goes (one that cannot go stays, as the record goes);
// a folder it lists is only pruned when left empty.
void remove_own_file(UninstallRun& run, RecordedFile& f, EntryKind kind) {
  if (kind == EntryKind::kFile) {
    (void)trash_game_file(run.journal, f.rel);
    f.parts.pop_back();
    run.prune.push_back(std::move(f.parts));
  } else if (kind == EntryKind::kDir) {
    run.prune.push_back(std::move(f.parts));
  }
}

// One path of the record, told apart in this order: gone with the mod's
// own folder; outside the game folder (absolute, climbing with "..": kept);
// a later mod's file; a link, or one on the way (kept); a saved original
// to put back; a file an earlier mod lists too (kept); the mod's own file.
// Errors: put_back_original's.
Status uninstall_path(UninstallRun& run, const std::string& rel) {
  if (run.moved.contains(rel)) return {};
  auto parts = safe_components(rel);
  if (!parts) {
    run.kept.insert(rel);
    return {};
  }
  RecordedFile f{rel, std::move(*parts), run.backups + "/" + rel, false};
  f.has_copy = run.has_backups && kind_of(run.data, f.copy) == EntryKind::kFile;
  const auto& mods_listing = run.lists[rel];
  auto later = std::find_if(mods_listing.begin(), mods_listing.end(), [&](std::size_t i) {
    return i > run.self && run.registry.mods[i].id != run.record.id;
  });
  if (later != mods_listing.end()) {
    give_way_to_later_mod(run, f, *later);
    return {};
  }
  EntryKind kind = kind_of(run.game, rel);
  if (kind == EntryKind::kLink || kind == EntryKind::kOther) {
    run.kept.insert(rel);  // a link (or one on the way) stays where it is
    return {};
  }
  if (f.has_copy && run.same_game) return put_back_original(run, f, kind);
  if (!f.has_copy && mods_listing.size() > 1) {
    run.kept.insert(rel);  // an earlier mod lists it too
    return {};
  }
  remove_own_file(run, f, kind);
  return {};
}

// The empty folder `rel` of the game folder goes, noted first.
void remove_dir_if_empty(OperationJournal& j, const std::string& rel) {
  auto listed = platform::list_dir(j.game() / rel_path(rel));
  if (!listed || !listed->empty()) return;
  if (j.note({"rmdir", "game", rel, "", ""}))
    (void)platform::remove_empty_dir_beneath(j.game(), rel_path(rel));
}

// Below `rel`: the recorded files not kept go, and the folders left empty.
void sweep_tree(const UninstallRun& run, const std::string& rel) {
  OperationJournal& j = run.journal;
  auto entries = platform::list_dir(j.game() / rel_path(rel));
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    std::string child = rel + "/" + platform::path_text(e.name);
    if (e.is_dir) {
      sweep_tree(run, child);
      remove_dir_if_empty(j, child);
    } else if (e.is_file && run.recorded.contains(child) && !run.kept.contains(child)) {
      (void)trash_game_file(j, child);
    }
  }
}

// The sweep of the mod's own folder: its recorded files and the folders
// left empty go; what the game or the mod wrote at run time stays.
void sweep_own_folder(const UninstallRun& run) {
  std::string_view root = run.record.installRoot;
  if (root.size() < kPluginsRootPrefix.size() || !root.starts_with(kPluginsRootPrefix) ||
      paths::has_parent_or_absolute_component(root) || root.find('\0') != std::string_view::npos)
    return;
  std::string root_rel(root);
  while (root_rel.ends_with('/')) root_rel.pop_back();
  // Only a real folder, reached without a link, is walked.
  if (kind_of(run.game, root_rel) != EntryKind::kDir) return;
  sweep_tree(run, root_rel);
  remove_dir_if_empty(run.journal, root_rel);
}

// Folders left empty, deepest first, never the plugins folder or above it.
// Each folder is tried once, however many of its files went: one that
// still holds something keeps its parents too.
void prune_empty_folders(const UninstallRun& run) {
  std::vector<std::pair<std::size_t, std::string>> emptied;  // (depth, folder)
  std::unordered_set<std::string> listed_once;
  for (const auto& parts : run.prune) {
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
    if (kind_of(run.game, dir) != EntryKind::kDir) continue;
    auto listed = platform::list_dir(run.game / rel_path(dir));
    if (!listed || !listed->empty()) continue;
    if (!run.journal.note({"rmdir", "game", dir, "", ""})) break;
    (void)platform::remove_empty_dir_beneath(run.game, rel_path(dir));
  }
}

// Copies from another game folder stay, set aside under a name of their
// own: answers where, or nothing when none were. Otherwise the mod's backup
// folder and its .game file are noted to go once empty; "backups" too.
std::string set_aside_foreign_copies(const UninstallRun& run) {
  OperationJournal& j = run.journal;
  const std::string& id = run.record.id;
  std::string kept_copies;
  if (!run.same_game && kind_of(run.data, run.backups) == EntryKind::kDir) {
    std::string aside =
        run.backups + ".kept-" + std::to_string(utc_now().time_since_epoch().count());
    if (j.note({"move", "data", run.backups, "data", aside}) &&
        platform::rename_beneath(run.data, rel_path(run.backups), run.data, rel_path(aside))) {
      if (j.note({"move", "data", origin_rel(id), "data", aside + ".game"}))
        (void)platform::rename_beneath(run.data, rel_path(origin_rel(id)), run.data,
                                       rel_path(aside + ".game"));
      kept_copies = platform::path_text(run.data / rel_path(aside));
    }
  } else {
    (void)j.note({"tidy", "data", run.backups, "data", origin_rel(id)});
  }
  (void)j.note({"tidy", "data", "backups", "", ""});
  return kept_copies;
}

// The registry without the mod's record, saved once the journal notes the
// commit; on a failure the whole uninstall is rolled back. Then the journal
// goes, and `registry` is the one saved.
Status commit_without_record(const AppHandle& app, OperationJournal& j, std::string_view id,
                             Registry& registry) {
  Registry without = registry;
  std::erase_if(without.mods, [&](const InstalledRecord& r) { return r.id == id; });
  Status saved = j.note({"commit", "", "", "", ""}, true);
  if (saved) saved = save_registry(app, without);
  if (!saved) return std::unexpected(with_roll_back(saved.error(), j.roll_back()));
  j.finish();
  registry = std::move(without);
  return {};
}

// The uninstall is done; where the kept copies are is only worth a note.
void note_kept_copies(std::string_view id, const std::string& origin,
                      const std::string& kept_copies) {
  std::fprintf(stderr,
               "Mod '%s' was uninstalled, but the files it replaced came from '%s', not from "
               "the game folder now set; they were not put back and are kept in '%s'\n",
               std::string(id).c_str(), origin.c_str(), kept_copies.c_str());
}

}  // namespace

Result<InstalledRecord> uninstall_loaded(const AppHandle& app, std::string_view id,
                                         const fs::path& game, Registry& registry) {
  auto self = find_installed_record(registry, id);
  if (!self) return self.failure();
  const InstalledRecord record = registry.mods[*self];
  auto data_dir = resolve_app_data_dir(app);
  if (!data_dir) return data_dir.failure();
  const fs::path data = *data_dir;
  drop_linked_backup_folder(data, id);
  const CopiesOrigin origin = copies_origin(data, id, game);

  platform::BeneathFolderCache folders;  // thousands of files in a few folders
  auto journal = OperationJournal::begin(app, "uninstall", id, game);
  if (!journal) return journal.failure();
  const std::string backups = backup_rel(id);
  UninstallRun run{
      .journal = *journal,
      .game = game,
      .data = data,
      .registry = registry,
      .record = record,
      .self = *self,
      .same_game = origin.same_game,
      .backups = backups,
      .has_backups = kind_of(data, backups) != EntryKind::kMissing,
      .lists = listers(registry),
      .recorded = {record.installedPaths.begin(), record.installedPaths.end()},
  };

  trash_own_folder(run);
  for (const std::string& rel : record.installedPaths)
    if (auto done = uninstall_path(run, rel); !done) return done.failure();
  sweep_own_folder(run);
  prune_empty_folders(run);
  const std::string kept_copies = set_aside_foreign_copies(run);
  if (auto saved = commit_without_record(app, *journal, id, registry); !saved)
    return saved.failure();
  if (!kept_copies.empty()) note_kept_copies(id, origin.text, kept_copies);
  return record;
}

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
  // "Mod '<id>' is not installed" comes first, whatever the game path. The
  // folder must hold QuillMarsh.exe, so that an unmounted drive's empty
  // mount point never receives the saved originals.
  if (auto found = find_installed_record(state.registry, id); !found) return found.failure();
  auto game = game_dir_with_exe(state.settings.gamePath);
  if (!game) return game.failure();
  return uninstall_loaded(app, id, *game, state.registry);
}

}  // namespace manager
