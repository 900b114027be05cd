// What install, uninstall and the zip replacement (install.h) share, inside
// this module only: paths in the game folder as the registry names them,
// the saved originals of a mod under <data>/backups, the registry's records,
// and the install and uninstall on a command's loaded state, which the
// replacement runs one after the other.
//
// Paths here are relative to the game or the data folder, '/'-separated, as
// registry.json and the journal write them; every file function walks them
// one name at a time from that folder without following a link
// (platform's *_beneath functions).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"
#include "manager/journal.h"
#include "manager/registry.h"
#include "platform/platform.h"

namespace manager {

// Paths in the game folder.

// The normal components of a relative path ("." dropped); none when the path
// is empty, absolute, has a drive/UNC prefix, climbs with ".." or holds a
// NUL, so that a hand-edited registry.json can never aim outside the game
// folder.
std::optional<std::vector<std::string>> safe_components(std::string_view path);

// A relative path for the *_beneath functions ("." components dropped).
std::filesystem::path rel_path(std::string_view text);

// The first `count` of `parts` joined with '/' (count <= parts.size()).
std::string join_text(const std::vector<std::string>& parts, std::size_t count);

// What is at `rel` below `dir` (platform::stat_beneath's kind), a link at
// `rel` itself being kLink, and kMissing for a name longer than the file
// system takes (nothing can be there). Errors: what stopped the look, such
// as a link or a file on the way ("Not a directory (os error 20)": each
// folder on the way is opened as a folder, never through a link) or a
// folder that may not be searched.
Result<platform::EntryKind> kind_at(const std::filesystem::path& dir, std::string_view rel);
// kind_at, where a look that failed gives kOther: never followed, such a
// path is treated as not ours. For callers that only ask whether a path is
// a file or a folder of their own.
platform::EntryKind kind_of(const std::filesystem::path& dir, std::string_view rel);
// Whether what is at `relative` below `dir`, nothing on the way followed
// through a link, is of `kind`; a look that fails answers false.
bool is_kind(const std::filesystem::path& dir, const std::filesystem::path& relative,
             platform::EntryKind kind);

// Makes the missing folders of `rel` (all its components) in the journal's
// `root` ("game" or "data"), noting each ("mkdir") before it is made;
// `known` caches folders seen, and gains those made or found. Errors: the
// "Invalid argument" I/O text for a path safe_components refuses, "'<folder>'
// is a link or not a folder", the journal's or the I/O error's text.
Status make_dirs_noted(OperationJournal& j, std::string_view root, const std::string& rel,
                       std::unordered_set<std::string>& known);

// The saved originals of a mod.

// The key of a mod's backup folder: its id when a slug, else "_" and the
// id's bytes in hex, a name no slug can have and that cannot leave the folder.
std::string backup_key(std::string_view id);

// Below the data folder: the mod's backup folder ("backups/<key>"), and the
// file beside it ("backups/<key>.game") that names the game folder its
// copies came from.
std::string backup_rel(std::string_view id);
std::string origin_rel(std::string_view id);

// The game folder the mod's saved copies came from, as its .game file names
// it; none when that is not a regular file or cannot be read.
std::optional<std::string> saved_copies_origin(const std::filesystem::path& data,
                                               std::string_view id);

// A link at the place of "backups" or of the mod's backup folder is taken
// away as a link, never followed. Failures are ignored: the link then
// stays, and every later step refuses to go through it.
void drop_linked_backup_folder(const std::filesystem::path& data, std::string_view id);

// The registry's records.

// For each path that an installed mod lists, the places in registry.mods of
// the records listing it, in registry order.
std::unordered_map<std::string, std::vector<std::size_t>> listers(const Registry& registry);

// The place in registry.mods of the first record with the id. Errors: "Mod
// '<id>' is not installed".
Result<std::size_t> find_installed_record(const Registry& registry, std::string_view id);

// The entry that names an installed mod whose zip is no longer listed: the
// record's id, name and zip file name, nothing else.
ModEntry entry_from_record(const InstalledRecord& record);

// The install and uninstall on a loaded state.

// install_mod's work once the game is known not to run, its folder checked
// and any interrupted operation recovered: `entry` (not installed) goes into
// `game`, and `registry`, as loaded, gains its record and is saved. Errors:
// install_mod's, from the text about copies kept from another game folder
// to the registry's; on each, the journal's roll-back has left the game
// folder, the saved originals and `registry` as they were. Defined in
// install.cc.
Status install_loaded(const AppHandle& app, const ModEntry& entry,
                      const std::filesystem::path& game, Registry& registry);

// uninstall_mod's work once the game is known not to run, its folder checked
// and any interrupted operation recovered: the mod's files leave `game`, and
// `registry`, as loaded, loses its record and is saved. Answers the record.
// Errors: "Mod '<id>' is not installed", the data folder's and the
// journal's texts, "Failed to put back '<path>': <io error>" and the
// registry's, each with the game folder, `registry` and the copies as they
// were. Copies kept from another game folder are only noted on stderr,
// after the save. Defined in uninstall.cc.
Result<InstalledRecord> uninstall_loaded(const AppHandle& app, std::string_view id,
                                         const std::filesystem::path& game, Registry& registry);

}  // namespace manager
