// The mod library: one folder of mod zips, listed as ModEntry records, and
// the commands that change what it holds (import, remove) or where it lies
// (set_library_path). The library folder itself is resolved by
// get_library_path (settings.h).
//
// Nothing is kept between calls: every listing reads the folder,
// registry.json and nexus_links.json afresh. A command that changes the
// library or the game folder loads the settings and the registry once
// (load_state) and hands them down to the listing and the changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"
#include "manager/registry.h"
#include "manager/settings.h"

namespace manager {

// Lists the library: one entry per zip of the library folder (an entry of
// the folder itself whose extension is "zip", ASCII case ignored; folders
// and links with such names count too), sorted by the names' UTF-8 bytes.
// Each entry is matched with the first registry record whose id or zipFile
// equals its own, annotated from the cached catalogue and given its Nexus
// link (never for a mod with a non-empty catalogId). Creates the library
// folder when missing, before the registry is read. Errors, in that order:
// settings/app-data texts, the I/O error's text (folder cannot be created),
// load_registry's text, the I/O error's text (folder cannot be listed),
// load_nexus_links's text. Unreadable folder entries are skipped.
Result<std::vector<ModEntry>> list_mods(const AppHandle& app);

// The settings and the registry as one command loads them.
struct LoadedState {
  Settings settings;
  Registry registry;
};

// Loads the settings, puts back any operation a crash interrupted
// (recover_interrupted_operation), then loads the registry. Errors: theirs,
// in that order.
Result<LoadedState> load_state(const AppHandle& app);

// Whether list_library first puts back an operation a crash interrupted.
// A command that found the game running skips it (the recovery changes the
// game folder), as does one that only reads the library.
enum class Recovery { kSkip, kRun };

// The library as a command first sees it, in this order: the settings
// loaded (get_settings; the second form is given them), with Recovery::kRun
// any operation a crash interrupted put back (recover_interrupted_operation),
// `check`, when given, run on the settings (a command's own refusal that
// comes before the library is touched, such as install's check of the game
// folder), the library folder of the settings (get_library_path) made with
// every missing parent, the registry loaded, and the folder listed as
// list_mods lists it. The recovery comes before the registry and the folder
// are read, so that what it puts back is what the command sees; the folder
// is made before the registry is read, so every command answers its errors
// in the listing's order. Errors, in that order: the settings' texts, the
// recovery's, `check`'s, the resolver's, the I/O error's (the folder cannot
// be made), load_registry's, then list_mods's texts.
struct ListedLibrary {
  LoadedState state;
  std::vector<ModEntry> mods;
};
Result<ListedLibrary> list_library(const AppHandle& app, Recovery recovery,
                                   const std::function<Status(const Settings&)>& check = {});
Result<ListedLibrary> list_library(const AppHandle& app, Settings settings, Recovery recovery);

// list_mods on a loaded state: reads only the folder and nexus_links.json.
Result<std::vector<ModEntry>> list_mods(const AppHandle& app, const LoadedState& state);

// The entry that list_mods(app, state) would give for the library zip named
// `zip_file`, without listing the folder; none when nothing with that name
// is in the library folder or the name has no zip extension.
Result<std::optional<ModEntry>> library_entry(const AppHandle& app, const LoadedState& state,
                                              std::string_view zip_file);

// The first entry whose id / zipFile equals the key byte for byte.
std::optional<ModEntry> find_mod_by_id(std::vector<ModEntry> mods, std::string_view id);
std::optional<ModEntry> find_mod_by_zip_file(std::vector<ModEntry> mods, std::string_view zip_file);

// Copies the zip file at `path` (taken untrimmed) into the library folder and
// answers its entry; the registry is not touched. Refuses: not an existing
// file ("Selected path is not a file"), no zip extension ("Only .zip mod
// archives are supported"), a file name that is not UTF-8 ("Invalid file
// name"), a name already in the library ("A mod named '<file>' is already in
// the library"), and a zip whose id another library zip already has ("A mod
// with the id '<id>' is already in the library: '<file>'"), since two zips
// under one id would make every command act on the first of them. The copy
// goes to a temporary name first and takes its real name only once complete
// and while that name is still free ("Failed to copy zip: <io error>"
// otherwise). The library is listed after the copy: its error, or
// "Imported mod not found after copy", comes with the copy in the library.
Result<ModEntry> import_mod(const AppHandle& app, std::string_view path);

// Deletes the first library zip with the id, uninstalling the mod first when
// it is installed (whose refusal ends it before anything is deleted), then
// drops its Nexus link (whose failure is ignored). Errors: "Mod '<id>' not
// found", uninstall_mod's text, "Failed to delete zip: <io error>".
Status remove_mod(const AppHandle& app, std::string_view id);

// Points the library at `path` (trimmed; blank means the default folder),
// creating it, refusing a folder inside the current one or around it, and
// with `move_files` moving the current folder's zips there. A zip whose name
// is already taken in the new folder stays in the old one. Each zip is
// copied durably under a temporary name before the original is deleted. The
// move is noted first, with the names of the zips it moves, after an
// earlier move cut short was taken back (take_back_interrupted_library_move);
// the settings are written last, and the note goes after them. Any failure
// leaves the settings naming the old folder, and the zips moved so far in
// the new one. Answers the saved settings. Errors: "The library folder must
// be a full path; '<path>' is not one." (before anything is made or moved),
// "Could not create library folder: <io error>", "The new library folder
// cannot be inside the current one, or the other way around.", "Failed to
// copy <zip>: <io error>" (also "Failed to copy <zip>: Invalid file name"
// for a name that is not UTF-8, before anything moves), "Failed to remove
// <zip>: <io error>", the I/O error's text, settings texts, and
// take_back_interrupted_library_move's.
Result<Settings> set_library_path(const AppHandle& app, std::string_view path, bool move_files);

// Takes back a move of the library's zips that was cut short. Such a move
// (set_library_path with move_files) notes the two folders and the zips it
// moves in the data folder's `library.move` before its first copy, and
// removes the note once the settings name the new folder; the note stays
// when the process is killed or the machine stops before that. From each
// folder the note names, the temporary files of processes that no longer
// run go (platform::remove_stale_temp_files: only names that carry
// platform::kTempFileMark). Then, unless the settings name the new folder
// already (the move was complete), each noted zip goes back: a regular file
// of that name in the new folder is copied back into the old one while that
// holds nothing of the name, then removed; it is removed while the old
// folder holds the same bytes under that name (a second copy); anything else
// stays where it is, so no file the player put in either folder is ever
// removed or replaced. Then the note goes. A folder is taken only when it is
// an existing folder named by its absolute canonical path (no ".." and no
// link on the way); with either one not taken, nothing is put back, as with
// everything of a note that cannot be read as one. Nothing when no note is
// there. Call it holding the writers' lock. Errors, with the note kept:
// not_ours_text of the note when a folder, a link or anything but a regular
// file is at its place; the settings' texts; "Failed to put '<zip>' back
// into '<old folder>' after an interrupted library move: <io error>" (what
// was put back stays so, and the next call goes on from there).
Status take_back_interrupted_library_move(const AppHandle& app);

// True when both paths name the same folder: their canonical forms compared
// by components when both exist, else the paths as given. Never fails.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace manager
