// Recovery at the next start, and the drop of a change whose game folder
// is gone for good: what happens to an operation journal (journal.h) that
// a process which died part-way left behind.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "listing/app_handle.h"
#include "manager/journal.h"

namespace manager {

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

// recover_interrupted_operation's first half: the journal alone, not a zip
// replacement noted as a whole (which may be the caller's own, under way).
// Same errors, but the replacement's.
Status recover_journal(const AppHandle& app);

}  // namespace manager
