/*
 * Refreshes the catalogue, lists the library against it and reduces the list to two counts and a
 * message. Each step hands its failure straight to the caller, so no summary is made from partial
 * data.
 */
#include "catalog/updates.h"

#include <algorithm>
#include <utility>

#include "catalog/client.h"
#include "manager/library.h"

namespace catalog {

Result<CatalogUpdateSummary> check_catalog_updates(const manager::AppHandle& app) {
  // Fetch first: the listing annotates from the catalogue just fetched.
  auto settings = manager::get_settings(app);
  if (!settings) return std::move(settings).failure();
  auto catalog = fetch_catalog(*settings);
  if (!catalog) return std::move(catalog).failure();
  auto registry = manager::load_registry(app);
  if (!registry) return std::move(registry).failure();
  // The settings are given away only here, after fetch_catalog has used them.
  auto mods = manager::list_mods(app, {std::move(*settings), std::move(*registry)});
  if (!mods) return std::move(mods).failure();

  CatalogUpdateSummary summary;
  summary.checked = mods->size();
  // count_if answers a signed count, hence the cast.
  summary.updates = static_cast<std::uint64_t>(std::ranges::count_if(
      *mods, [](const manager::ModEntry& m) { return m.catalogUpdateAvailable; }));
  summary.message =
      summary.updates > 0
          ? std::to_string(summary.updates) + " catalog update(s) available."
          : "No catalog updates. " + std::to_string(catalog->mods.size()) + " mod(s) listed.";
  return summary;
}

}  // namespace catalog
