// Enabling and disabling mods: extraction into the game folder recorded in
// registry.json, the removal of exactly the recorded files, and the
// replacement of a library zip (reinstalling the mod when it was installed).
//
// All three refuse while the game runs. Disabling never destroys what is not
// only the mod's own: a file that existed before the install (the game's, or
// another installed mod's) is copied to <data>/backups/<mod id>/<path> before
// it is overwritten and put back when the mod is uninstalled; the game
// folder the copies came from is noted in <data>/backups/<mod id>.game, and
// they go back only into that folder.
//
// Every change to the game and data folders is noted first in the operation
// journal (manager/journal.h): a failure, or a crash followed by the next
// start, leaves the game folder, the registry and the saved originals as
// they were before the command. Nothing is ever created, written or deleted
// through a link in the game folder or at a backup folder's place.
//
// The three commands are in install.cc, uninstall.cc and replace.cc; what
// they share is in manager/game_files.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"
#include "manager/library.h"
#include "manager/registry.h"

namespace manager {

inline constexpr std::string_view kGameRunningText =
    "QuillMarsh is currently running. Close the game before installing or uninstalling mods.";

// The folder that keeps the files one mod's install overwrote:
// <data>/backups/<mod id>. An id that is not a slug (the empty id, or one
// from a hand-edited registry.json) is written as "_" and its bytes in hex,
// a name no slug can have and that cannot leave the folder.
Result<std::filesystem::path> mod_backup_dir(const AppHandle& app, std::string_view id);

// Installs the first library mod with the id into the game folder and
// answers its entry afterwards. The game folder is checked before the
// library and the registry are read. Errors: the running text, settings and
// validated_game_dir texts, "Mod '<id>' not found in library", "Mod is
// already installed. Uninstall it first to reinstall.", the extraction's
// text, "Nothing was extracted from the zip", registry texts, "Mod missing
// after install", "'<path>' in the game folder is a link or leads through
// one; mods are never written through links", "'<path>' in the game folder
// is a file where the mod needs a folder: Not a directory (os error 20).
// Move it out of the way, then try again." ("is a pipe, a socket or a
// device where the mod needs a folder: ..." for a special file; "is a pipe,
// a socket or a device where the mod writes a file: Not a regular file.
// ..." where it writes a file), "Failed to back up '<path>':
// <io error>", and, while copies saved from another game folder are kept
// for the mod, a text naming both folders. Saved originals of an earlier
// install whose record is gone are kept as the originals. On every failure
// but the last two, the game folder is left as it was; the final listing's
// error, or "Mod missing after install", comes with the mod installed.
Result<ModEntry> install_mod(const AppHandle& app, std::string_view id);

// Deletes the files that the mod's record lists, puts back the files its
// install overwrote (through a temporary file beside each, keeping its
// mode), removes the folders this left empty inside its own plug-in folder
// and below BepInEx/plugins, and drops the record. A file that a mod
// installed later overwrote stays, and that mod's copy of it becomes this
// mod's saved original; a file only an earlier mod also lists stays. Paths
// that are absolute, climb with "..", or meet a link are left alone.
// Deletion failures are ignored. Answers the mod's entry, or, when its zip
// is no longer in the library, an entry built from the record. Errors: the
// running text, settings and registry texts, "Mod '<id>' is not installed",
// game_dir_with_exe's texts (nothing is deleted in a folder that does not
// hold the game), "Failed to put back '<path>': <io error>" (the game
// folder, the record and the copies stay as they were), and, with the
// uninstall complete, the final listing's text. When the copies
// came from another game folder they are not put back: the uninstall is
// done, they are kept under <data>/backups/<mod id>.kept-<time>, and the
// answer is the text "Mod '<id>' was uninstalled, but the files it replaced
// came from '<folder>', ...".
Result<ModEntry> uninstall_mod(const AppHandle& app, std::string_view id);

// uninstall_mod's work on the command's loaded state (load_state, which
// recovered any interrupted operation; its registry is kept up to date), for
// a caller that found the game not running: "Mod '<id>' is not installed",
// game_dir_with_exe's texts, then uninstall_mod's. Answers the record the
// registry held.
Result<InstalledRecord> uninstall_from_state(const AppHandle& app, std::string_view id,
                                             LoadedState& state);

// Puts a copy of the zip at `source` in place of the library zip of the mod
// with the id (never a partial file under its name), uninstalling the mod
// before and installing it again after when it was installed. For an
// installed mod this is all or nothing: the copy is made beside the old zip
// and checked whole as the install would check it (names, methods,
// checksums, something to extract) before the mod is touched; whether the
// game runs is asked again right before the uninstall; the old zip keeps its
// name until the new one is installed; and when the install fails, the old
// zip is installed again and its record put back as it was. The library is
// listed first (list_library: its folder made before the registry is read).
// Errors: the running text, the recovery's and list_library's texts, "Mod
// '<id>' not found in library", the I/O error's text (folder), "Failed to
// replace library zip: <io error>", the extraction's texts ("Invalid
// checksum", ...), "Nothing was extracted from the zip",
// uninstall_mod's and install_mod's texts, "Mod missing after zip replace";
// when even the old zip cannot be installed again, the install's text
// followed by "; mod '<id>' could not be enabled again with its old zip:
// <error>" (the old zip is in place and the mod is left disabled).
Result<ModEntry> replace_library_zip(const AppHandle& app, std::string_view id,
                                     const std::filesystem::path& source);

// As replace_library_zip, for exactly the library zip named `zip_file` (its
// file name as listed), whichever other zip shares its id. An installed mod
// whose id another zip also has is refused ("The library zips '<other>' and
// '<zip_file>' share the mod id '<id>'. Rename one of them first."), since
// uninstalling and installing go by id. "Library zip '<zip_file>' not found"
// when the folder lists no such zip; otherwise replace_library_zip's texts.
Result<ModEntry> replace_library_zip_file(const AppHandle& app, std::string_view zip_file,
                                          const std::filesystem::path& source);
// The same on the command's loaded state (its registry is kept up to date)
// and `mods`, the listing made with it (list_library gives both), so that
// nothing is loaded or listed again. The caller has found the game not
// running, as late as it could before this.
Result<ModEntry> replace_library_zip_file(const AppHandle& app, std::string_view zip_file,
                                          const std::filesystem::path& source, LoadedState& state,
                                          const std::vector<ModEntry>& mods);

// A replacement of an installed mod's zip spans two operations (the old
// mod's uninstall and the new one's install, each with its own journal) and
// a rename, so it is noted as a whole in <data>/replace.pending: written and
// flushed before the old mod is touched, removed once the replacement ended
// either way. It names the mod, the game folder, the library zip, the
// checked copy of the new zip beside it, and the mod's record as it was with
// its place in the registry.
struct PendingReplacement {
  std::string id;
  std::string game;      // the game folder
  std::string gameId;    // its device and inode, in notes of an older version
  std::string gameMark;  // the marker folder made at its top (journal.h)
  std::string zip;       // the library zip, which keeps the old bytes until the rename
  std::string staged;    // the checked copy of the new zip beside it
  // What the copy holds (content_sum): the library zip holds it once the
  // copy was renamed. Notes of an older version name the copy's device and
  // inode instead.
  std::string stagedSum;
  std::uint64_t stagedDevice = 0;
  std::uint64_t stagedInode = 0;
  std::uint64_t position = 0;  // the record's place in the registry
  InstalledRecord record;      // the old install's record
};

// Ends a replacement that a dead process left noted (call it holding the
// writers' lock, after the operation journal was dealt with; a journal's
// recovery never calls it): when the copy was renamed over the library zip,
// or the new install is recorded and the copy is there to be renamed, it
// ends as after the command;
// otherwise the copy goes, any other install of the mod is undone, and the
// old zip is installed again with its old record in its old place (as
// before). Running it again after a crash in it does no harm. Nothing at all
// when none is noted; while the game runs, it is left for the next changing
// command. Errors, with everything kept for the next try: not_ours_text of
// the note, "'<note>' does not hold a zip replacement of this program. ...",
// the game folder's refusal of the journal's recovery ("The game folder
// '<folder>' of an interrupted install is not there. ..."), and the
// uninstall's, install's, registry's or I/O error's text.
// The game folder is the noted one only while it holds the note's marker
// folder (older notes: while its device and inode are the noted ones); a
// note that names another zip than its record's, another id than the one of
// that zip and of the record, or a copy that is not a regular file beside
// the zip, is refused and kept ("'<note>' names files outside the library
// folder ..."), nothing renamed.
Status finish_interrupted_replacement(const AppHandle& app);

// drop_interrupted_change's part (journal.h): forgets a noted replacement
// whose game folder is gone for good: the copy goes unless it is the
// library zip already, and the note goes; the registry stays as it is.
// Answers whether a note was there. Errors: the refusals of
// finish_interrupted_replacement's note, "The game folder '<folder>' of the
// interrupted zip replacement is in place ..." while it holds the marker.
Result<bool> drop_interrupted_replacement(const AppHandle& app);

}  // namespace manager

template <>
struct json::Record<manager::PendingReplacement> {
  static constexpr std::string_view name = "PendingReplacement";
  static constexpr auto fields = std::tuple{
      json::required("id", &manager::PendingReplacement::id),
      json::required("game", &manager::PendingReplacement::game),
      json::defaulted("gameId", &manager::PendingReplacement::gameId),
      json::defaulted("gameMark", &manager::PendingReplacement::gameMark),
      json::required("zip", &manager::PendingReplacement::zip),
      json::required("staged", &manager::PendingReplacement::staged),
      json::defaulted("stagedSum", &manager::PendingReplacement::stagedSum),
      json::defaulted("stagedDevice", &manager::PendingReplacement::stagedDevice),
      json::defaulted("stagedInode", &manager::PendingReplacement::stagedInode),
      json::required("position", &manager::PendingReplacement::position),
      json::required("record", &manager::PendingReplacement::record),
  };
};
