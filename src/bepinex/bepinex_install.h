// Installing (or updating, or reinstalling) the BepInEx loader: the newest
// build from the builds page is downloaded into the data folder's `cache`
// and extracted into the game folder, never touching the player's own
// plug-ins and configuration files.
#pragma once

#include <filesystem>
#include <string_view>

#include "bepinex/bepinex_status.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace bepinex {

// Refuses while the game runs ("QuillMarsh is running. Close the game before
// installing or updating BepInEx.") and without a game folder holding
// QuillMarsh.exe ("Set a valid QuillMarsh game path first."), both before any
// request. Then finds the newest build (fetch_latest_bepinex_build's errors),
// downloads it over https only into cache/bepinex-il2cpp-win-x64-<unix
// seconds>.zip, written under a temporary name (platform::temp_file_name)
// that it takes, flushed, only once complete ("Failed to download BepInEx:
// <http error>", "Failed to save download: <error>", or the I/O error's text
// when the file or folder cannot be made, flushed or named; no file is then
// left), extracts it (extract_bepinex_zip's errors; the download then
// stays in cache and the game folder as it was), deletes the download and
// answers get_bepinex_status.
Result<BepInExStatus> install_bepinex(const manager::AppHandle& app);

// Extracts the loader archive at `zip_path` into `game_dir`, entry by entry
// in archive order, skipping entries whose names hold "..", a root or a drive
// or UNC prefix, and those that is_skipped_entry refuses. Then makes
// BepInEx/plugins and checks that the loader file exists. All or nothing:
// any operation a crash interrupted is put back first, every change is
// noted in the data folder's operation journal before it is made, an
// existing file is replaced by a new file renamed over it (never written in
// place), nothing is written through a link below the game folder, and on
// any failure the game folder is put back as it was (a crash part-way, at
// the next start or changing command). Call it holding the writers' lock.
// Errors: "Failed to open download: <io error>", "Invalid BepInEx zip:
// <reader error>", the reader's or the I/O error's text alone for one entry
// (a file where a folder should be: "Not a directory (os error 20)"),
// "'<path>' in the game folder is a link or leads through one; the loader is
// never written through links", "Install finished but
// BepInEx.Unity.IL2CPP.dll is missing.", and the journal's errors.
Status extract_bepinex_zip(const manager::AppHandle& app, const std::filesystem::path& zip_path,
                           const std::filesystem::path& game_dir);

// True when an entry must not be extracted because it would reach into the
// player's plug-ins or configuration (anything inside BepInEx/plugins or
// BepInEx/config) or into the loader's caches (BepInEx/cache, BepInEx/interop,
// BepInEx/unity-libs, those folders' own entries included: names ending in
// '/' or '\'; a file of such a name is not skipped). The test is made on the
// name's normal components ("." and empty steps dropped, '\' and '/' both
// separators) joined with '/', ASCII case ignored, so "./BepInEx/plugins/x"
// and "BepInEx//config/x" are refused like their plain forms.
bool is_skipped_entry(std::string_view name);

}  // namespace bepinex
