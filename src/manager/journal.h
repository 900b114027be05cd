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
#pragma once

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
// Errors: kBusyText when it does not, the resolver's or the I/O error's text.
Result<WriterLock> lock_data_folder(const AppHandle& app, int wait_ms = 4000);

// One step in the journal. `root` and `to_root` are "game" or "data"; the
// paths are relative to them, '/'-separated. Steps, each undone newest first:
//   begin    path = "install"/"uninstall", to_path = mod id (the first line)
//   mkdir    a folder made at root/path               undo: removed when empty
//   create   a file made at root/path                 undo: deleted
//   move     root/path renamed to to_root/to_path     undo: renamed back
//   overwrite root/path about to be replaced; its bytes were copied to
//            to_root/to_path                          undo: the copy put back
//   restore  a saved original about to be written to root/path through the
//            temporary file to_path beside it         undo: both deleted
//   rmdir    the empty folder root/path about to go   undo: made again
//   drop     root/path to delete once the result is recorded
//   tidy     the folder root/path whose empty folders go once it is
//            recorded, and with it, when it went, the file to_root/to_path
//   commit   the registry is about to be saved; to_path is the new record's
//            installedAt (install)
struct JournalStep {
  std::string op;
  std::string root;
  std::string path;
  std::string to_root;
  std::string to_path;
};

// The journal of the one operation under way.
class OperationJournal {
 public:
  // Writes and flushes the first line. `game` is the game folder the
  // operation changes.
  static Result<OperationJournal> begin(const AppHandle& app, std::string_view kind,
                                        std::string_view id, const std::filesystem::path& game);

  const std::filesystem::path& game() const { return game_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& folder(std::string_view root) const {
    return root == "game" ? game_ : data_;
  }

  // Appends a step before it is taken; `flush` also forces it to the disk.
  Status note(JournalStep step, bool flush = false);
  // A fresh name in the game folder's (or data folder's) trash folder, where
  // what the operation deletes waits until the result is recorded; the
  // trash folder is made (and noted) when missing.
  Result<std::string> trash_name(std::string_view root);

  // Undoes every step, newest first, and removes the journal.
  void roll_back();
  // After the registry was saved: deletes what was dropped, the trash
  // folders and the journal.
  void finish();

 private:
  std::filesystem::path data_, game_;
  std::optional<platform::OutputFile> file_;
  std::vector<JournalStep> steps_;
  bool game_trash_ = false, data_trash_ = false;
  int next_trash_ = 0;
};

// Handles a journal that a dead process left: puts back what it noted, or,
// when the registry already holds the result, only deletes what the
// operation dropped; nothing to do when there is none. Call it holding the
// writers' lock, else the journal may be another process's work under way.
// Errors: the journal's or the registry's read error (the journal then stays
// for the next try).
Status recover_interrupted_operation(const AppHandle& app);

// Test hook: when QMM_TEST_CRASH_AFTER_STEPS holds a number N, the process
// ends at once (exit code 86, nothing cleaned up) the moment the journal
// holds N steps after its first line; when it holds "saved", once the
// registry was saved, before the journal goes (`saved` true). Unset
// (always, outside tests) it does nothing.
void test_crash_point(std::size_t steps, bool saved = false);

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
  };
};
