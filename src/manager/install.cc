// install_mod: a library zip extracted into the game folder, each change
// noted in the journal first, the files it overwrote saved, and the result
// recorded in registry.json.
#include "manager/install.h"

#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/rfc3339.h"
#include "manager/extract.h"
#include "manager/game.h"
#include "manager/game_files.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// The refusal of a write at `rel` below the game folder where something
// other than what the mod needs is in the way: a folder (`folder`) or a
// regular file. `kind` is what is there (kind_at); an error when the walk
// to it failed, which below a checked folder means that a link was met on
// the way.
std::string in_the_way(const std::string& rel, const Result<EntryKind>& kind, bool folder) {
  if (!kind || *kind == EntryKind::kLink) return game_link_refusal(rel, "mods are");
  const std::string what = *kind == EntryKind::kFile ? "a file" : "a pipe, a socket or a device";
  const std::string error =
      folder ? platform::io_error_text(std::make_error_code(std::errc::not_a_directory))
             : std::string(platform::kNotRegularFileText);
  return "'" + rel + "' in the game folder is " + what + " where the mod " +
         (folder ? "needs a folder" : "writes a file") + ": " + error +
         ". Move it out of the way, then try again.";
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
  Status save_original(const std::string& rel, const std::string& sum, std::size_t entry) {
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
    return journal.note({.op = "overwrite",
                         .root = "game",
                         .path = rel,
                         .to_root = "data",
                         .to_path = copy,
                         .sum = sum,
                         .entry = entry},
                        true);
  }

  // Answers whether nothing was at `rel`.
  Result<bool> before_write(const std::string& rel, const EntryFacts& facts) {
    const std::string sum = content_sum(facts.size, facts.crc32);
    if (!seen.insert(rel).second) {
      // The zip names it twice: the later entry's bytes are what stays.
      auto copy = copies.find(rel);
      Status noted =
          copy == copies.end()
              ? journal.note(
                    {.op = "create", .root = "game", .path = rel, .sum = sum, .entry = facts.index})
              : journal.note({.op = "overwrite",
                              .root = "game",
                              .path = rel,
                              .to_root = "data",
                              .to_path = copy->second,
                              .sum = sum,
                              .entry = facts.index},
                             true);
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
      auto kind = in_new_dir ? Result<EntryKind>(EntryKind::kMissing) : kind_at(game(), prefix);
      if (kind && *kind == EntryKind::kMissing) {
        // The extraction makes it next: noted first.
        if (auto noted = journal.note({"mkdir", "game", prefix, "", ""}); !noted)
          return noted.failure();
        in_new_dir = true;
      } else if (!kind || *kind != EntryKind::kDir) {
        return std::unexpected(in_the_way(prefix, kind, true));
      }
      game_dirs.emplace(prefix, in_new_dir);
    }
    auto kind = in_new_dir ? Result<EntryKind>(EntryKind::kMissing) : kind_at(game(), rel);
    switch (kind.value_or(EntryKind::kLink)) {
      case EntryKind::kMissing:
        if (auto noted = journal.note(
                {.op = "create", .root = "game", .path = rel, .sum = sum, .entry = facts.index});
            !noted)
          return noted.failure();
        return true;
      case EntryKind::kFile:
        if (auto saved = save_original(rel, sum, facts.index); !saved)
          return std::unexpected("Failed to back up '" + rel + "': " + saved.error());
        return false;
      case EntryKind::kDir:
        return false;  // the write itself fails
      default:
        return std::unexpected(in_the_way(rel, kind, false));
    }
  }
};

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

}  // namespace

Status install_loaded(const AppHandle& app, const ModEntry& entry, const fs::path& game,
                      Registry& registry) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  const std::string& id = entry.id;
  drop_linked_backup_folder(*data, id);
  // Copies kept from another game folder are not this one's originals.
  if (auto origin = saved_copies_origin(*data, id);
      origin && !same_folder(platform::path_from_text(*origin), game))
    return std::unexpected(
        "The files that mod '" + std::string(id) + "' replaced in the game folder '" + *origin +
        "' are still kept in '" + platform::path_text(*data / rel_path(backup_rel(id))) +
        "'; set that game path again and uninstall the mod there, or move the folder away");

  platform::BeneathFolderCache folders;  // thousands of files in a few folders
  auto journal =
      OperationJournal::begin(app, "install", id, game, platform::path_from_text(entry.zipPath));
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

Result<ModEntry> install_mod(const AppHandle& app, std::string_view id) {
  if (is_game_running()) return std::unexpected(std::string(kGameRunningText));
  // An interrupted change is put back first: its refusal (its game folder
  // not there yet) says more than the check of the folder set now, which
  // comes before the library and the registry are read.
  fs::path game;
  auto listed = list_library(app, Recovery::kRun, [&](const Settings& settings) -> Status {
    auto dir = validated_game_dir(settings.gamePath);
    if (!dir) return dir.failure();
    game = std::move(*dir);
    return {};
  });
  if (!listed) return listed.failure();
  LoadedState& state = listed->state;
  auto entry = find_mod_by_id(std::move(listed->mods), id);
  if (!entry) return std::unexpected("Mod '" + std::string(id) + "' not found in library");
  if (entry->installed)
    return std::unexpected("Mod is already installed. Uninstall it first to reinstall.");
  if (auto done = install_loaded(app, *entry, game, state.registry); !done) return done.failure();

  // Listed again: a failure here comes with the mod installed and recorded.
  auto installed = library_entry(app, state, entry->zipFile);
  if (!installed) return installed.failure();
  if (!*installed) return std::unexpected("Mod missing after install");
  return std::move(**installed);
}

}  // namespace manager
