// Undoing and completing the steps of an operation journal (journal.h).
//
// A roll-back is one unit. It first looks at every step it will undo,
// newest first, against what the folders hold and what the newer steps'
// undos put back: something not the change's own in the way of a file or a
// folder that must come back (see JournalStep), or a saved copy gone, stops
// it before it changes anything, naming what to move. Then what the
// operation wrote in the game folder goes while it is its own (the files it
// made, the originals it put back, its replacements of the game's files):
// on a full disk, it holds the room the originals need to go back. Then the
// steps are undone newest first, each dropped from the journal once undone,
// and the first one that cannot be undone all the same (a disk that fills,
// a folder unplugged) stops it with the journal, the trash and every saved
// copy kept, to be taken up again by the next start or changing command;
// its error says how far it came and what to do first. A saved copy goes
// only once its original reads back whole in its place.
//
// After a crash, an undo touches a path of the game folder only while it
// holds the change's own bytes there (JournalStep's `sum`, `entry` and
// `from`): anything else there is someone else's and stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "manager/journal.h"
#include "zip/zip_reader.h"

namespace manager {

// What undoing the steps of one journal goes by, besides the steps.
struct UndoPlace {
  const std::filesystem::path& game;
  const std::filesystem::path& data;
  // For a journal another process left: the game folder's files are judged
  // by their steps' sums. The operation's own roll-back knows what it
  // wrote, even an entry that failed its checksum.
  bool check_content;
  std::filesystem::path zip = {};  // the zip whose entries the operation wrote, if noted
  std::optional<zip::Archive> archive = {};
  bool zip_read = false;
  // For each path in the game folder, the steps that wrote bytes there
  // (with their sums): what any of them wrote is the change's own, such as
  // each copy of a file a zip names twice. Filled by roll_back_steps.
  std::unordered_map<std::string, std::vector<const JournalStep*>> wrote = {};
  // How many of the files it wrote in the game folder the roll-back removed.
  std::size_t removed = 0;

  const std::filesystem::path& folder(std::string_view root) const {
    return root == "game" ? game : data;
  }
  // Whether the file a step wrote at `root` is judged by its sum (steps
  // noted without one come from journals that noted none).
  bool checks(std::string_view root, const JournalStep& s) const {
    return check_content && root == "game" && !s.sum.empty();
  }
  // The operation's zip, read at the first need; none when it cannot be.
  const zip::Archive* operation_zip();
};

// Rolls `steps` back as one unit (see the top of this file); `starts` holds
// where each step's line begins in the journal of `at.data`, which is cut
// back as the steps are undone and removed at the end. Errors, the journal
// and every saved copy kept with each:
//   "Could not undo the interrupted change of '<path>': <why>. Nothing was
//   changed: the saved copies and '<journal>' are kept, and the next start
//   or change of mods tries again." when the look found a step blocked;
//   "Could not undo the interrupted change of '<path>': <why>. [<f> file(s)
//   the change had written were removed first; then ]<k> of the <n> changes
//   it noted in the game folder were undone, and nothing more was put back:
//   the saved copies and '<journal>' are kept, and the next start or change
//   of mods tries again; first <advice>." when an undo failed all the same.
//   <n> counts the files and folders the change made, moved, replaced, put
//   back or removed in the game folder (not its marker and trash folders,
//   nor the lines that only keep count), <k> those of them undone, <f> the
//   files removed before the undo began (the part in brackets only when
//   there were any). <advice> fits the cause (platform::error_cause): "free
//   some space on that disk"; "reconnect or put back the folder '<folder>'"
//   (the game folder, or the data folder when only that one is gone);
//   "make '<path>' and its folder changeable again (their permissions, a
//   disk mounted read-only or an immutable attribute)"; else "fix what
//   stopped it, as said above".
Status roll_back_steps(const std::vector<JournalStep>& steps,
                       const std::vector<std::uint64_t>& starts, UndoPlace& at);

// Puts back one step (drop, tidy and commit change nothing yet). Running
// one twice does no harm. Errors: "'<path>': <why>", the step not undone.
Status undo_step(UndoPlace& at, const JournalStep& s);

// What commits: the dropped files go, the operation's own trash folders go,
// and the folders named go when empty. The registry already holds the
// result, so a file that cannot go is only left behind, not an error.
void complete_steps(const std::vector<JournalStep>& steps, const std::filesystem::path& game,
                    const std::filesystem::path& data);

// The error of putting `relative` below `dir` back: "'<full path>': <error>".
Status undo_failed(const std::filesystem::path& dir, std::string_view relative,
                   const std::string& error);

// Makes the missing folders above `relative` below `dir`, from the top.
Status make_parents(const std::filesystem::path& dir, const std::filesystem::path& relative);

// Removes the empty folders of the tree at `relative` below `dir`, the top
// one too; a folder that still holds something stays, which is no fault.
void remove_empty_folders(const std::filesystem::path& dir, const std::filesystem::path& relative);

}  // namespace manager
