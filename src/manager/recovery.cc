#include "manager/recovery.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rfc3339.h"
#include "common/utf8.h"
#include "manager/game.h"
#include "manager/game_files.h"
#include "manager/install.h"
#include "manager/registry.h"
#include "manager/roll_back.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

// Removes the empty operation marker folders at the top of `game`: with no
// journal left, none belongs to an operation under way.
void remove_empty_markers(const fs::path& game) {
  auto entries = platform::list_dir(game);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const std::string name = platform::path_text(e.name);
    if (e.is_dir && is_marker_name(name))
      (void)platform::remove_empty_dir_beneath(game, rel_path(name));
  }
}

// The device and inode of the folder at `path` as older journals noted
// them, "<device>:<inode>"; empty when they cannot be read.
std::string folder_identity(const fs::path& path) {
  auto id = platform::file_identity(path);
  if (!id) return {};
  return std::to_string(id->device) + ":" + std::to_string(id->inode);
}

// The refusal of a journal file whose first line is not one this program
// writes: someone else's, kept as it is.
std::string foreign_journal_text(const fs::path& data) {
  return "'" + journal_text(data) +
         "' does not begin as a journal of this program. Move it out of the way, then try again.";
}

std::string kind_text(std::string_view kind) {
  if (kind == "loader") return "BepInEx install";
  return std::string(kind);
}

// `text` as one word that a POSIX shell reads back as it stands: in single
// quotes, each quote in it closed, escaped and opened again.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The way out of a refusal that waits for a game folder: the drop, named by
// the tool's full path beside the running program, since a player reads it
// in the window with no build folder in mind; the path is one shell word,
// so that the line runs as shown, pasted into a terminal.
std::string drop_way_out_text(const AppHandle& app, std::string_view what) {
  fs::path tool = "qmm-invoke";
  if (auto self = platform::running_program_path()) tool = self->parent_path() / tool;
  std::string backups = "the backups folder of the data folder";
  if (auto data = resolve_app_data_dir(app))
    backups = "'" + platform::path_text(*data / "backups") + "'";
  return "If that folder is gone for good, run " + shell_word(platform::path_text(tool)) +
         " --drop-interrupted-change: the interrupted " + std::string(what) +
         " is then forgotten without touching any game folder, and the files it had saved from "
         "that folder are kept in " +
         backups + " under a name ending in '.kept-<time>'.";
}

// Whether the interrupted operation's result was recorded: its commit line
// is there and the registry holds its result (a loader install has no
// record: its commit line is the result).
Result<bool> journal_committed(const AppHandle& app, const JournalStep& head,
                               const std::vector<JournalStep>& steps) {
  auto commit = std::find_if(steps.begin(), steps.end(),
                             [](const JournalStep& s) { return s.op == "commit"; });
  if (commit == steps.end()) return false;
  if (head.root == "loader") return true;
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  auto record = find_installed_record(*registry, head.to_path);
  if (head.root == "install")
    return record && format_rfc3339_utc(registry->mods[*record].installedAt) == commit->to_path;
  return !record;
}

}  // namespace

// The journal's game folder may be written into only when it is there,
// holds the game, and is the game folder set now or the one the mod's
// saved copies came from.
Status check_recovery_game_folder(const AppHandle& app, const JournalStep& head,
                                  std::string_view what) {
  const fs::path game = platform::path_from_text(head.path);
  const std::string prefix =
      "The game folder '" + head.path + "' of an interrupted " + std::string(what) + " ";
  if (!platform::is_dir(game))
    return std::unexpected(prefix +
                           "is not there. Nothing was put back yet: connect or put back that "
                           "folder, then start the program again or retry. " +
                           drop_way_out_text(app, what));
  if (!platform::is_file(game / kGameExeName))
    return std::unexpected(prefix +
                           "holds no QuillMarsh.exe. Nothing was put back yet: connect or put "
                           "back that folder, then start the program again or retry. " +
                           drop_way_out_text(app, what));
  // An older journal noted the folder's device and inode instead of a
  // marker: those numbers are all it can go by.
  if (!head.to_root.empty() && !is_marker_name(head.to_root) &&
      folder_identity(game) != head.to_root)
    return std::unexpected(prefix +
                           "is another folder than the one it changed. Nothing was put back yet: "
                           "put that folder back in its place, then start the program again or "
                           "retry.");
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  if (!text::trim_unicode_space(settings->gamePath).empty() &&
      same_folder(platform::path_from_text(settings->gamePath), game))
    return {};
  if (auto backups = mod_backup_dir(app, head.to_path); backups && head.root != "loader") {
    auto data = resolve_app_data_dir(app);
    fs::path origin = backups->filename();
    origin += ".game";
    if (data) {
      auto recorded = platform::read_file_beneath(*data, rel_path("backups") / origin, 64 * 1024);
      if (recorded && same_folder(platform::path_from_text(*recorded), game)) return {};
    }
  }
  return std::unexpected(prefix +
                         "is not the game folder set now. Nothing was put back yet: set the "
                         "game path to that folder again, then retry.");
}
std::string foreign_game_folder_text(const AppHandle& app, std::string_view game,
                                     std::string_view what, std::string_view marker) {
  return "The game folder '" + std::string(game) + "' of an interrupted " + std::string(what) +
         " holds none of what it wrote (its folder '" + std::string(marker) +
         "' is not there): it is another folder put in its place, or a drive not mounted yet. "
         "Nothing was changed. Put the folder that was changed back at '" +
         std::string(game) + "' (a copy of it will do), then start the program again or retry. " +
         drop_way_out_text(app, what);
}
Status recover_journal(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto st = platform::stat_beneath(*data, rel_path(kJournalName));
  if (!st) return st.failure();
  if (st->kind == platform::EntryKind::kMissing) return {};
  if (st->kind != platform::EntryKind::kFile)
    return std::unexpected(not_ours_text(*data / rel_path(kJournalName)));
  auto lines = read_journal(*data);
  if (!lines) return lines.failure();
  if (lines->head_damaged || (!lines->steps.empty() && lines->steps[0].op != "begin"))
    return std::unexpected(foreign_journal_text(*data));
  if (lines->steps.empty()) {
    end_journal(*data);  // nothing was done before the first line was whole
    return {};
  }
  const JournalStep head = lines->steps.front();
  std::vector<JournalStep> steps(lines->steps.begin() + 1, lines->steps.end());
  std::vector<std::uint64_t> starts(lines->starts.begin() + 1, lines->starts.end());
  fs::path game = platform::path_from_text(head.path);
  if (auto checked = check_recovery_game_folder(app, head, kind_text(head.root)); !checked)
    return checked;
  platform::BeneathFolderCache folders;

  // The registry tells whether the commit landed before the process died.
  auto committed = journal_committed(app, head, steps);
  if (!committed) return committed.failure();
  // Only a folder that holds the operation's marker is the one it changed.
  // Without it, nothing there is touched: what the journal noted after the
  // marker was done in another folder.
  if (is_marker_name(head.to_root) &&
      !is_kind(game, rel_path(head.to_root), platform::EntryKind::kDir)) {
    const bool only_marker = std::all_of(steps.begin(), steps.end(), [&](const JournalStep& s) {
      return s.op == "mkdir" && s.root == "game" && s.path == head.to_root;
    });
    if (!*committed && !only_marker)
      return std::unexpected(
          foreign_game_folder_text(app, head.path, kind_text(head.root), head.to_root));
    // Nothing but the marker was noted (not made, or its roll-back was
    // cut short), or the result is recorded: only the data folder's part.
    if (*committed) complete_steps(steps, game, *data);
    end_journal(*data);
    return {};
  }
  if (!*committed) {
    UndoPlace at{game, *data, true, platform::path_from_text(head.from)};
    return roll_back_steps(steps, starts, at);
  }
  complete_steps(steps, game, *data);
  end_journal(*data);
  return {};
}

namespace {

// drop_interrupted_change's work on the journal: its data folder's steps
// undone newest first, the saved copies of the game folder's files moved
// aside instead of deleted; its game folder's steps are left as they are.
Status drop_journal(const AppHandle& app, const fs::path& data) {
  auto lines = read_journal(data);
  if (!lines) return lines.failure();
  if (lines->head_damaged || lines->steps.empty() || lines->steps[0].op != "begin")
    return std::unexpected(foreign_journal_text(data));
  const JournalStep head = lines->steps.front();
  const fs::path game = platform::path_from_text(head.path);
  // Older journals, without a marker, go by what they noted of the folder.
  const bool in_place = is_marker_name(head.to_root)
                            ? is_kind(game, rel_path(head.to_root), platform::EntryKind::kDir)
                            : platform::is_file(game / kGameExeName) &&
                                  (head.to_root.empty() || folder_identity(game) == head.to_root);
  if (in_place)
    return std::unexpected("The game folder '" + head.path + "' of the interrupted " +
                           kind_text(head.root) +
                           " is in place: start the program again or retry, and it is put back "
                           "there. Nothing was dropped.");
  std::vector<JournalStep> steps(lines->steps.begin() + 1, lines->steps.end());
  std::vector<std::uint64_t> starts(lines->starts.begin() + 1, lines->starts.end());
  // Its result recorded, the change stands: only what the commit leaves.
  auto committed = journal_committed(app, head, steps);
  if (!committed) return committed.failure();
  if (*committed) {
    complete_steps(steps, game, data);
    end_journal(data);
    return {};
  }
  // The copies the change saved, each with the game file it came from.
  std::unordered_map<std::string, std::string> saved;
  for (const JournalStep& s : steps)
    if (s.op == "overwrite" && s.root == "game" && s.to_root == "data") saved[s.to_path] = s.path;
  std::string aside;
  if (auto backups = mod_backup_dir(app, head.to_path); backups && !saved.empty())
    aside = "backups/" + platform::path_text(backups->filename()) + ".kept-" +
            std::to_string(utc_now().time_since_epoch().count());
  UndoPlace at{game, data, true};
  for (std::size_t i = steps.size(); i-- > 0;) {
    const JournalStep& s = steps[i];
    if (s.root == "data") {
      auto from = saved.find(s.path);
      if (s.op == "create" && from != saved.end() &&
          is_kind(data, rel_path(s.path), platform::EntryKind::kFile)) {
        fs::path to = rel_path(aside) / rel_path(from->second);
        Status kept = make_parents(data, to);
        if (kept) kept = platform::rename_beneath(data, rel_path(s.path), data, to);
        if (!kept) return undo_failed(data, s.path, kept.error());
      } else if (auto undone = undo_step(at, s); !undone) {
        return undone;
      }
    }
    cut_journal(data, starts[i]);
  }
  if (!aside.empty() && is_kind(data, rel_path(aside), platform::EntryKind::kDir))
    (void)platform::write_file_atomic(data / rel_path(aside + ".game"), head.path);
  for (const JournalStep& s : steps)
    if (s.op == "tidy" && s.root == "data") remove_empty_folders(data, rel_path(s.path));
  end_journal(data);
  return {};
}

}  // namespace

Status drop_interrupted_change(const AppHandle& app) {
  auto lock = lock_data_folder(app);
  if (!lock) return lock.failure();
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto st = platform::stat_beneath(*data, rel_path(kJournalName));
  if (!st) return st.failure();
  bool dropped = false;
  if (st->kind != platform::EntryKind::kMissing) {
    if (st->kind != platform::EntryKind::kFile)
      return std::unexpected(not_ours_text(*data / rel_path(kJournalName)));
    if (auto done = drop_journal(app, *data); !done) return done;
    dropped = true;
  }
  auto replacement = drop_interrupted_replacement(app);
  if (!replacement) return replacement.failure();
  if (!dropped && !*replacement)
    return std::unexpected(std::string("There is no interrupted change to drop."));
  return {};
}

Status recover_interrupted_operation(const AppHandle& app) {
  if (auto recovered = recover_journal(app); !recovered) return recovered;
  // No operation is under way now: an empty marker left in the game folder
  // set (its operation killed right after making it, while that folder was
  // away) is no one's.
  if (auto settings = get_settings(app);
      settings && !text::trim_unicode_space(settings->gamePath).empty())
    remove_empty_markers(platform::path_from_text(text::trim_unicode_space(settings->gamePath)));
  return finish_interrupted_replacement(app);
}

}  // namespace manager
