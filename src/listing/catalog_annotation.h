// Marks library entries that the cached catalogue offers.
#pragma once

#include <vector>

#include "listing/mod_entry.h"

namespace catalog {

// Annotates the listing from the cached catalogue (no request is made; with
// no catalogue cached nothing changes and no zip is read). Each entry is
// matched to the first catalogue mod, in catalogue order, that passes the
// first stage that any mod passes:
//   1. the mod's id equals the entry's id or mod_slug of its name;
//   2. the mod's id equals mod_slug of the zip file's stem;
//   3. the mod's sha256 equals the zip's digest, ignoring ASCII case (a zip
//      that cannot be hashed matches nothing here).
// A matched entry gets the mod's id, name and latestVersion, and
// catalogUpdateAvailable when the zip's digest differs from the mod's sha256
// or cannot be made. Unmatched entries are left as they are. Never fails.
// Each zip is read at most once per call, and not at all when the digest
// memo knows it unchanged.
void apply_catalog_to_mods(std::vector<manager::ModEntry>& mods);

}  // namespace catalog
