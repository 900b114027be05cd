// The operation journal and the writers' lock of the data folder.
//
// An install or uninstall notes each change it is about to make to the game
// and data folders in <data>/operation.journal, one JSON line per step,
// before it makes it; the journal goes once the registry holds the result.
// This file holds the record (JournalStep), its writer (OperationJournal),
// its reader (read_journal) and the lock. Undoing and completing the noted
// steps is roll_back.h's; a journal still there when the next writer
// starts belongs to a process that died part-way, and recovery.h's
// recover_interrupted_operation puts back everything it noted (or, when the
// registry already holds the result, only tidies up), so the game folder,
// the registry and the saved originals end as they were before the
// interrupted command, or as after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"
#include "platform/platform.h"

namespace manager {

inline constexpr std::string_view kBusyText =
    "Another copy of QuillMarsh Mod Manager is changing your mods; try again when it has "
    "finished.";

// Holds the data folder's writers' lock (<data>/operation.lock) for as long
// as it lives. Locks nothing when the data folder does not exist yet.
struct WriterLock {
  std::optional<platform::FileLock> held;
};
// Takes the lock, waiting up to `wait_ms` for another process to let go.
// Errors: kBusyText when it does not, the resolver's or the I/O error's text,
// not_ours_text of the lock file when something else is at its place.
Result<WriterLock> lock_data_folder(const AppHandle& app, int wait_ms = 4000);

// One step in the journal. `root` and `to_root` are "game" or "data"; the
// paths are relative to them, '/'-separated. Steps, each undone newest first:
//   begin    root = "install"/"uninstall"/"loader", path = the game folder,
//            to_root = the name of the operation's marker folder at the top
//            of the game folder, to_path = mod id, from = the zip an install
//            extracts (the first line)
//   mkdir    a folder made at root/path               undo: removed when empty
//   create   a file made at root/path                 undo: deleted
//   move     root/path renamed to to_root/to_path     undo: renamed back
//   overwrite root/path about to be replaced; its bytes were copied to
//            to_root/to_path                          undo: the copy put back
//   restore  the saved original `from` about to be written to root/path
//            through the temporary file to_path beside it
//                                                     undo: both deleted
//   rmdir    the empty folder root/path about to go   undo: made again
//   drop     root/path to delete once the result is recorded
//   tidy     the folder root/path whose empty folders go once it is
//            recorded, and with it, when it went, the file to_root/to_path
//   commit   the result is about to be recorded; to_path is the new record's
//            installedAt (install). A "loader" operation has no record: its
//            commit line alone says it is done.
// `sum`, on a create, overwrite or restore in the game folder, is the
// content_sum of the bytes the step writes at root/path (on a move to a
// place in the game folder outside the operation's trash, such as a new
// file taking the name of the one it replaces, of the bytes it moves to
// to_root/to_path). Where they came from is noted too: `entry`, on a step
// that writes an entry of the zip the "begin" line's `from` names, is that
// entry's index; `from`, on a restore, is the saved copy below the data
// folder. After a crash, an undo touches a path only while it holds the
// change's own bytes there: all of those that one of its steps wrote at
// that path (a zip may name a file twice), a true beginning of them (a
// write cut short), or nothing (an empty file, what a power cut leaves).
// Bytes are compared one by one with where they came from wherever that
// can still be read (the entry, while the zip's entry still has the sum;
// the saved copy, likewise); only where it cannot is a whole file judged by
// its sum, and a shorter one is then not the change's own. Anything else
// there is someone else's and stays; where an original must go back in its
// place, the roll-back stops before it starts and names the file to move
// away. Steps noted without a sum (older journals) are undone without that
// check.
//
// The game folder is known by what it holds, never by numbers that change
// across a copy, a reboot or a remount: the operation makes its marker
// folder (its trash folder, ".qmm-trash-<random>") at the top of the game
// folder before it changes anything else there, and only a folder that
// holds that marker is rolled back. An empty marker folder of an operation
// that is over (one killed right after making it, whose folder was away at
// the next start) goes at the next recovery that finds no journal, from the
// game folder set then.
struct JournalStep {
  std::string op;
  std::string root;
  std::string path;
  std::string to_root = {};
  std::string to_path = {};
  std::string sum = {};
  std::string from = {};
  std::optional<std::uint64_t> entry = {};
};

// The journal of the one operation under way.
class OperationJournal {
 public:
  // Writes and flushes the first line, then makes the operation's marker
  // folder at the top of `game`, the game folder the operation changes (a
  // failure there is undone and answered). `zip` is the zip whose entries
  // the operation writes, if any.
  static Result<OperationJournal> begin(const AppHandle& app, std::string_view kind,
                                        std::string_view id, const std::filesystem::path& game,
                                        const std::filesystem::path& zip = {});

  const std::filesystem::path& game() const { return game_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& folder(std::string_view root) const {
    return root == "game" ? game_ : data_;
  }

  // Appends a step before it is taken; `flush` also forces it to the disk.
  // The step counts only once its whole line is written: on failure (a full
  // disk) the line is cut off again, and the caller must not take the step.
  Status note(JournalStep step, bool flush = false);
  // A fresh name in the operation's own trash folder in the game (or data)
  // folder, where what the operation deletes waits until the result is
  // recorded. The trash folder (".qmm-trash-<random>" in the game folder,
  // "journal-trash-<random>" in the data folder) is made and noted at the
  // first call; only a trash folder the journal noted is ever deleted.
  Result<std::string> trash_name(std::string_view root);

  // Undoes every step, newest first, and removes the journal: a
  // roll-back (roll_back_steps in roll_back.h), with its errors.
  Status roll_back();
  // After the result was recorded: deletes what was dropped, the operation's
  // trash folders and the journal.
  void finish();

 private:
  std::filesystem::path data_, game_;
  std::optional<platform::OutputFile> file_;
  std::vector<JournalStep> steps_;
  std::vector<std::uint64_t> starts_;  // where each step's line begins
  std::uint64_t size_ = 0;             // the journal's size, whole lines only
  std::string game_trash_, data_trash_;
  int next_trash_ = 0;
};

// The answer to a file at the journal's, the lock's or a trash folder's
// place that this program did not make (a folder, a link, anything not a
// regular file), naming it and what the player can do.
std::string not_ours_text(const std::filesystem::path& path);

// `error`, followed by the roll-back's own error when it failed too.
std::string with_roll_back(std::string error, const Status& rolled_back);

// What a file holds, as a step's `sum` notes it: "<size>:<CRC-32 in hex>".
std::string content_sum(std::uint64_t size, std::uint32_t crc32);
// The content_sum of the regular file at `relative` below `dir` (read in
// blocks, nothing on the way followed through a link). Errors: the I/O
// error's text.
Result<std::string> file_content_sum(const std::filesystem::path& dir,
                                     const std::filesystem::path& relative);

// Same folder: the same file system object, whatever path names it, now.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The marker folders this program makes at the top of a game folder while
// it changes it: an operation's (its trash folder) and a zip replacement's.
inline constexpr std::string_view kOperationMarkerPrefix = ".qmm-trash-";
inline constexpr std::string_view kReplacementMarkerPrefix = ".qmm-replace-";
// An operation's trash folder in the data folder: this prefix and 16 random
// hex digits.
inline constexpr std::string_view kDataTrashPrefix = "journal-trash-";
// A fresh marker folder name: `prefix` and 16 random hex digits.
std::string new_marker_name(std::string_view prefix = kOperationMarkerPrefix);
// Whether `name` is one new_marker_name(prefix) could give.
bool is_marker_name(std::string_view name, std::string_view prefix = kOperationMarkerPrefix);

// The journal's file in the data folder.
inline constexpr std::string_view kJournalName = "operation.journal";

// Its path as the player reads it, for the texts that name it.
std::string journal_text(const std::filesystem::path& data);
// Cuts the journal back to its first `size` bytes: the lines of the steps
// undone since go. Failures are ignored: a step undone twice does no harm.
void cut_journal(const std::filesystem::path& data, std::uint64_t size);
// Removes the journal: the operation is over, either way. Not flushed: a
// journal that outlives a power cut is judged again by the registry.
void end_journal(const std::filesystem::path& data);

// The journal's lines as read back, a block at a time, at most
// kMaxJournalBytes; none held but the one being read. A line cut short at
// the end was never finished, so its step was never taken; a damaged line
// elsewhere is skipped and counted. A first line cut short counts as
// damaged unless it begins as a "begin" line OperationJournal::begin
// writes: a file that does not begin as a journal is someone else's,
// whether or not its line ends. `starts` holds where each step's line
// begins. Errors: "'<journal>' is too large (<n> bytes) to be a journal of
// this program. ...", the I/O error's text.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{256} << 20;
struct JournalLines {
  std::vector<JournalStep> steps;  // the first is the "begin" line
  std::vector<std::uint64_t> starts;
  bool head_damaged = false;
  std::size_t damaged = 0;
};
Result<JournalLines> read_journal(const std::filesystem::path& data);

// Test hook, called after each step a command takes (a journal line, the
// rename that ends a zip replacement, a library move's copy or removal of a
// zip and its saved settings, a zip put back after a library move cut
// short) and, with `saved`, once a registry was
// saved, before its journal goes. When QMM_TEST_CRASH_AFTER_STEPS holds a
// number N, the process ends at once (exit code 86, nothing cleaned up) at
// its N-th step, counted over all the command's journals (a zip
// replacement's uninstall and install in one count); when it holds "saved",
// once the first registry was saved, and "saved:K", once the K-th was.
// Unset (always, outside tests) it does nothing.
void test_crash_point(bool saved = false);

}  // namespace manager

template <>
struct json::Record<manager::JournalStep> {
  static constexpr std::string_view name = "JournalStep";
  static constexpr auto fields = std::tuple{
      json::required("op", &manager::JournalStep::op),
      json::required("root", &manager::JournalStep::root),
      json::required("path", &manager::JournalStep::path),
      json::required("to_root", &manager::JournalStep::to_root),
      json::required("to_path", &manager::JournalStep::to_path),
      json::defaulted("sum", &manager::JournalStep::sum),
      json::defaulted("from", &manager::JournalStep::from),
      json::defaulted("entry", &manager::JournalStep::entry),
  };
};
