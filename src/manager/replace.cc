// The replacement of a library zip (replace_library_zip and the ending of
// one a dead process left noted in replace.pending): for an installed mod,
// the uninstall of the old zip and the install of the new one as one
// change, all or nothing.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/path_components.h"
#include "listing/mod_id.h"
#include "manager/extract.h"
#include "manager/game.h"
#include "manager/game_files.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/recovery.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::string_view kPendingName = "replace.pending";
// What a refusal calls an interrupted replacement.
constexpr std::string_view kReplacementText = "zip replacement";

// After the old zip went in again: the mod's old record back in its old
// place, holding what the new install of it wrote (the same files, as the
// game folder is the same), so the registry is as before the replacement.
Status restore_record(const AppHandle& app, const InstalledRecord& old, std::uint64_t position,
                      Registry& registry) {
  auto now = find_installed_record(registry, old.id);
  if (!now) return {};
  InstalledRecord back = old;
  back.installedPaths = registry.mods[*now].installedPaths;
  back.installRoot = registry.mods[*now].installRoot;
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
  if (is_marker_name(pending.gameMark, kReplacementMarkerPrefix))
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
  auto old = find_installed_record(state.registry, entry.id);
  if (status && !old) status = old.failure();
  PendingReplacement pending;
  Result<std::string> copy_sum =
      status ? file_content_sum(folder, staged.filename()) : Result<std::string>(std::string());
  if (status && !copy_sum)
    status = std::unexpected("Failed to replace library zip: " + copy_sum.error());
  if (status) {
    pending = {.id = entry.id,
               .game = platform::path_text(game),
               .gameId = {},
               .gameMark = new_marker_name(kReplacementMarkerPrefix),
               .zip = platform::path_text(dest),
               .staged = platform::path_text(staged),
               .stagedSum = *copy_sum,
               .stagedDevice = 0,
               .stagedInode = 0,
               .position = static_cast<std::uint64_t>(*old),
               .record = state.registry.mods[*old]};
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
      (pending.gameMark.empty() || is_marker_name(pending.gameMark, kReplacementMarkerPrefix));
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

// A replacement that loads the settings, lists the library (its folder made
// before the registry is read, as for install and remove) and asks whether
// the game runs, once each; `choose` names the zip to replace from the
// listing.
template <class Choose>
Result<ModEntry> replace_chosen(const AppHandle& app, const fs::path& source, Choose choose) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  auto listed = list_library(app, Recovery::kRun);
  if (!listed) return listed.failure();
  Result<std::string> zip_file = choose(listed->mods);
  if (!zip_file) return zip_file.failure();
  return replace_library_zip_file(app, *zip_file, source, listed->state, listed->mods);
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
  // Its marker is looked for below, only where the old mod must go back in.
  if (auto checked = check_recovery_game_folder(
          app,
          {"begin", "install", pending->game,
           pending->gameMark.empty() ? pending->gameId : std::string(), pending->id},
          kReplacementText);
      !checked)
    return checked;
  const fs::path game = platform::path_from_text(pending->game);
  const fs::path zip = platform::path_from_text(pending->zip);
  const fs::path staged = platform::path_from_text(pending->staged);
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  auto now = find_installed_record(*registry, pending->id);
  const bool recorded = now.has_value();
  const bool reinstalled =
      recorded && registry->mods[*now].installedAt != pending->record.installedAt;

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
  if ((!recorded || reinstalled) && is_marker_name(pending->gameMark, kReplacementMarkerPrefix) &&
      kind_of(game, pending->gameMark) != EntryKind::kDir)
    return std::unexpected(
        foreign_game_folder_text(app, pending->game, kReplacementText, pending->gameMark));
  if (auto dropped = drop_staged(staged); !dropped) return dropped;
  if (reinstalled)
    if (auto undone = uninstall_loaded(app, pending->id, game, *registry); !undone)
      return undone.failure();
  if (!recorded || reinstalled) {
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
  const bool in_place = is_marker_name(p.gameMark, kReplacementMarkerPrefix)
                            ? kind_of(game, p.gameMark) == EntryKind::kDir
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
