// The operation journal and the writers' lock of the data folder.
//
// An install or uninstall notes each change it is about to make to the game
// and data folders in <data>/operation.journal, one JSON line per step,
// before it makes it; the journal goes once the registry holds the result.
// A journal still there when the next writer starts belongs to a process that
// died part-way: recover_interrupted_operation puts back everything it noted
// (or, when the registry already holds the result, only tidies up), so the
// game folder, the registry and the saved originals end as they were before
// the interrupted command, or as after it.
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
// its error says how far it came. A saved copy goes only once its original
// reads back whole in its place.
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

  // Undoes every step, newest first, and removes the journal, as a
  // roll-back does (see the top of this file). Errors: "Could not undo the
  // interrupted change of '<path>': <why>. Nothing was changed: ..." when
  // the look before it found a step blocked; "... The files the change had
  // written were removed first and <k> of the <n> changes it noted were put
  // back; nothing more was put back: ..." when a step failed all the same;
  // the journal and every saved copy are kept either way.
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
// A fresh marker folder name: `prefix` and 16 random hex digits.
std::string new_marker_name(std::string_view prefix = kOperationMarkerPrefix);
// Whether `name` is one new_marker_name(prefix) could give.
bool is_marker_name(std::string_view name, std::string_view prefix = kOperationMarkerPrefix);

// The refusal of a game folder `game` at the path an interrupted change
// (`what`: "install", "BepInEx install", ...) wrote into, which does not
// hold that change's marker folder `marker`: it says which folder the
// program waits for and how to drop the change when that folder is gone
// for good (running qmm-invoke, named by its full path beside the running
// program, with --drop-interrupted-change).
std::string foreign_game_folder_text(const AppHandle& app, std::string_view game,
                                     std::string_view what, std::string_view marker);

// Handles a journal that a dead process left: puts back what it noted, or,
// when the registry already holds the result, only deletes what the
// operation dropped; nothing to do when there is none. Then ends a zip
// replacement left noted (finish_interrupted_replacement, manager/install.h).
// Call it holding the writers' lock, else the journal may be another
// process's work under way. The journal is read line by line, at most
// kMaxJournalBytes; a damaged line is skipped and the others still count.
// A journal whose first line, whole or cut short, does not begin as the
// "begin" line OperationJournal::begin writes is refused and kept; one cut
// short within that line (or empty) is deleted, nothing having been done.
// Nothing is touched, and the journal stays for the next try, when the
// journal's game folder fails check_recovery_game_folder, or when it does
// not hold the operation's marker folder while the journal notes more than
// the marker and no result was recorded (foreign_game_folder_text): that
// is another folder put at the path, or one that holds none of what the
// operation wrote. With the result recorded, only the data folder's part
// is ended there. Errors: that
// check's, not_ours_text of the journal, "'<journal>' is too large ...",
// "'<journal>' does not begin as ...", the settings', the registry's or the
// I/O error's text, the roll-back's error, or the replacement's.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{256} << 20;
Status recover_interrupted_operation(const AppHandle& app);

// Whether recovery may write into the game folder `head.path` of an
// interrupted operation (`head` as its "begin" line): the folder is there,
// holds QuillMarsh.exe, and is the folder the settings name or the one the
// mod's saved copies came from. A journal of an older version, which noted
// the folder's device and inode as `head.to_root`, also needs the same
// numbers. Else "The game folder '<folder>' of an interrupted <what> is
// not there. ..." (or "holds no QuillMarsh.exe. ...", both naming the drop
// for a folder gone for good as foreign_game_folder_text does; "is another
// folder than the one it changed. ...", "is not the game folder set now.
// ..."), or the settings' text. `what` names the operation: "install",
// "uninstall", "BepInEx install", "zip replacement". Whether it holds the
// operation's marker is the caller's to ask: that depends on what the
// operation noted.
Status check_recovery_game_folder(const AppHandle& app, const JournalStep& head,
                                  std::string_view what);

// For a game folder `game` the player says is gone for good: forgets the
// interrupted change of its journal and of replace.pending without
// touching any game folder. The data folder's part of the change is undone
// (the registry was never changed by it, or already holds its result); the
// copies it had saved of that folder's files are moved, not deleted, to
// <data>/backups/<mod key>.kept-<time> (with the .game file naming the
// folder), and a zip replacement's staged copy goes. Takes the writers'
// lock. Errors: "There is no interrupted change to drop.", a refusal while
// the journal's game folder holds its marker (it can be put back: "The game
// folder '<folder>' of the interrupted install is in place ..."), the
// lock's, the journal's or the I/O error's text.
Status drop_interrupted_change(const AppHandle& app);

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
