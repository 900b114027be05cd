// ModEntry: one zip of the mod library as the page (and most mod commands)
// see it. Built by the library listing, annotated by the catalogue and Nexus
// modules, written out as JSON and never read back.
//
// Invariants: `installed` exactly when `installedAt` is present;
// `installedPaths` empty when not installed; `nexusLinked` exactly when the
// four Nexus texts/numbers are present; a mod with a non-empty `catalogId`
// carries no Nexus fields. Ids are not unique: two zips whose stems give the
// same slug list with the same id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/rfc3339.h"

namespace manager {

struct ModEntry {
  std::string id;       // mod_slug of the zip's stem
  std::string name;     // the registry record's name, else display_name of the stem
  std::string zipFile;  // the zip's file name as the folder lists it
  std::string zipPath;  // the library folder's path joined with zipFile
  std::uint64_t sizeBytes = 0;
  bool installed = false;
  std::optional<UtcTime> installedAt;
  std::vector<std::string> installedPaths;
  std::optional<std::string> catalogId;
  std::optional<std::string> catalogName;
  std::optional<std::string> catalogVersion;
  bool catalogUpdateAvailable = false;
  bool nexusLinked = false;
  std::optional<std::uint64_t> nexusModId;
  std::optional<std::string> nexusUrl;
  std::optional<std::string> nexusName;
  std::optional<std::string> nexusVersion;
  bool nexusUpdateAvailable = false;
  bool operator==(const ModEntry&) const = default;
};

}  // namespace manager

template <>
struct json::Record<manager::ModEntry> {
  static constexpr std::string_view name = "ModEntry";
  static constexpr auto fields = std::tuple{
      json::required("id", &manager::ModEntry::id),
      json::required("name", &manager::ModEntry::name),
      json::required("zipFile", &manager::ModEntry::zipFile),
      json::required("zipPath", &manager::ModEntry::zipPath),
      json::required("sizeBytes", &manager::ModEntry::sizeBytes),
      json::required("installed", &manager::ModEntry::installed),
      json::required("installedAt", &manager::ModEntry::installedAt),
      json::required("installedPaths", &manager::ModEntry::installedPaths),
      json::required("catalogId", &manager::ModEntry::catalogId),
      json::required("catalogName", &manager::ModEntry::catalogName),
      json::required("catalogVersion", &manager::ModEntry::catalogVersion),
      json::required("catalogUpdateAvailable", &manager::ModEntry::catalogUpdateAvailable),
      json::required("nexusLinked", &manager::ModEntry::nexusLinked),
      json::required("nexusModId", &manager::ModEntry::nexusModId),
      json::required("nexusUrl", &manager::ModEntry::nexusUrl),
      json::required("nexusName", &manager::ModEntry::nexusName),
      json::required("nexusVersion", &manager::ModEntry::nexusVersion),
      json::required("nexusUpdateAvailable", &manager::ModEntry::nexusUpdateAvailable),
  };
};
