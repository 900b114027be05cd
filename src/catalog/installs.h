// Bringing catalogue mods into the library: by catalogue id, or as the
// update of a library mod that the catalogue offers.
#pragma once

#include <string_view>

#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"

namespace catalog {

// Command install_from_catalog: fetches the catalogue, downloads the mod with
// that id (exact) into the download folder as "<id>.zip", checks its SHA-256,
// and then replaces exactly the zip (by its file name) of the first library
// mod whose id or catalogId is the id (reinstalling it when it was enabled),
// or else adds the download to the library as "<id>.zip" (replacing what
// already stands under that name). The new zip's library id is the slug of
// the catalogue id; when another library zip already has that id, nothing
// is written to the library. Errors: fetch_catalog's text, "Catalog mod
// '<id>' was not found.", "Catalog mod id '<id>' cannot be used as a file
// name.", download_to_cache's text, "The download of catalog mod '<id>' does
// not match the SHA-256 digest published in the catalog." (the download is
// deleted), sha256_file's, the recovery's, list_library's (the library
// folder is made before the registry is read), get_library_path's and
// replace_library_zip_file's texts, "A mod with the id '<slug>' is already
// in the library: '<file>'", "Failed to import catalog zip: <io error>",
// "Imported catalog mod not found in library.".
Result<manager::ModEntry> install_from_catalog(const manager::AppHandle& app, std::string_view id);

// Command update_catalog_mod: install_from_catalog with the catalogId that the
// listing (list_library, its first step) gives the first library mod with that
// id. Errors: list_library's text, "Mod '<id>' not found", "This mod is not
// in the catalog.", and those of install_from_catalog.
Result<manager::ModEntry> update_catalog_mod(const manager::AppHandle& app, std::string_view id);

}  // namespace catalog
