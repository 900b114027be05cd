// The catalogue update check: which library mods the catalogue offers in a
// form that differs from their zip.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace catalog {

struct CatalogUpdateSummary {
  std::uint64_t checked = 0;  // library mods listed
  std::uint64_t updates = 0;  // of those, the ones marked catalogUpdateAvailable
  std::string message;
  bool operator==(const CatalogUpdateSummary&) const = default;
};

// Command check_catalog_updates: fetches the catalogue (refreshing the cache),
// lists the library from it and counts the mods marked as updatable. The
// message is "<n> catalog update(s) available." or, with none, "No catalog
// updates. <n> mod(s) listed." counting the catalogue's mods. Errors:
// fetch_catalog's text (cache unchanged), list_mods's text (cache refreshed).
Result<CatalogUpdateSummary> check_catalog_updates(const manager::AppHandle& app);

}  // namespace catalog

template <>
struct json::Record<catalog::CatalogUpdateSummary> {
  static constexpr std::string_view name = "CatalogUpdateSummary";
  static constexpr auto fields = std::tuple{
      json::required("checked", &catalog::CatalogUpdateSummary::checked),
      json::required("updates", &catalog::CatalogUpdateSummary::updates),
      json::required("message", &catalog::CatalogUpdateSummary::message),
  };
};
