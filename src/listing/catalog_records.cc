/*
 * Turns service text into catalogue records, and mods back into compact JSON, through the json
 * templates and the Record declarations of these types.
 */
#include "listing/catalog_records.h"

namespace catalog {

Result<CatalogFile> read_catalog_file(std::string_view text) {
  return json::read_text<CatalogFile>(text);
}

Result<std::optional<AppRelease>> read_app_release(std::string_view text) {
  return json::read_text<std::optional<AppRelease>>(text);
}

std::string write_catalog_mods(const std::vector<CatalogMod>& mods) {
  return json::write(mods, json::Style::Compact);
}

}  // namespace catalog
