// Enabling and disabling mods: extraction into the game folder recorded in
// registry.json, the removal of exactly the recorded files, and the
// replacement of a library zip (reinstalling the mod when it was installed).
//
// All three refuse while the game runs. Disabling never destroys what is not
// only the mod's own: a file that another installed mod's record also lists
// stays, and a file that was in the game folder before the install (and that
// no installed mod listed) is copied to <data>/backups/<mod id>/<path> before
// it is overwritten and put back when the mod is uninstalled. A failed
// install leaves the game folder as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "manager/app_handle.h"
#include "manager/mod_entry.h"

namespace manager {

inline constexpr std::string_view kGameRunningText =
    "QuillMarsh is currently running. Close the game before installing or uninstalling mods.";

// The folder that keeps the files one mod's install overwrote:
// <data>/backups/<mod id>. An id that is not a slug (the empty id, or one
// from a hand-edited registry.json) is written as "_" and its bytes in hex,
// a name no slug can have and that cannot leave the folder.
Result<std::filesystem::path> mod_backup_dir(const AppHandle& app, std::string_view id);

// Installs the first library mod with the id into the game folder and
// answers its entry afterwards. Errors: the running text, settings and
// validated_game_dir texts, "Mod '<id>' not found in library", "Mod is
// already installed. Uninstall it first to reinstall.", the extraction's
// text, "Nothing was extracted from the zip", registry texts, "Mod missing
// after install". On every failure but the last, the files the extraction
// created are removed again and the files it overwrote restored.
Result<ModEntry> install_mod(const AppHandle& app, std::string_view id);

// Deletes the files that the mod's record lists (skipping any that another
// installed mod lists, and any path that is absolute or climbs with ".."),
// puts back the files its install overwrote, removes the folders this left
// empty inside its own plug-in folder and below BepInEx/plugins, and drops
// the record. Deletion failures are ignored. Answers the mod's entry, or,
// when its zip is no longer in the library, an entry built from the record.
// Errors: the running text, "Set the QuillMarsh game path in Settings first"
// (blank gamePath), "Mod '<id>' is not installed", settings, registry and
// listing texts.
Result<ModEntry> uninstall_mod(const AppHandle& app, std::string_view id);

// Puts a copy of the zip at `source` in place of the library zip of the mod
// with the id (never a partial file under its name), uninstalling the mod
// before and installing it again after when it was installed. Errors: the
// running text, "Mod '<id>' not found in library", uninstall_mod's text, the
// I/O error's text (folder), "Failed to replace library zip: <io error>",
// install_mod's text, "Mod missing after zip replace".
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

}  // namespace manager
