// registry.json: which library mods are installed and exactly which files
// each installation wrote, so that uninstalling removes those and no others.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/rfc3339.h"
#include "listing/app_handle.h"

namespace manager {

// One installed mod.
struct InstalledRecord {
  std::string id;                           // the mod id of the library zip
  std::string name;                         // display name at the time of installation
  std::string zipFile;                      // the library zip's file name
  UtcTime installedAt;                      // written as RFC 3339 in UTC with Z
  std::vector<std::string> installedPaths;  // relative to the game folder, '/' separators
  std::string installRoot;                  // "game-root" or "BepInEx/plugins/<folder>"
  bool operator==(const InstalledRecord&) const = default;
};

// The whole file: installed mods in order of installation.
struct Registry {
  std::vector<InstalledRecord> mods;
  bool operator==(const Registry&) const = default;
};

// The application data folder joined with registry.json. Creates nothing.
Result<std::filesystem::path> registry_path(const AppHandle& app);

// Loads registry.json; none yet (no file, or a link to nothing) is an empty
// registry and nothing is written. Errors: the I/O error's text (a loop of
// links, a refused permission), "'<path>' is not a regular file", or the
// reader's text with " at line L column C".
Result<Registry> load_registry(const AppHandle& app);

// Writes the registry (pretty JSON, no newline at the end). The data folder is
// not created. The file is replaced whole (temporary file, then rename).
Status save_registry(const AppHandle& app, const Registry& registry);

}  // namespace manager

template <>
struct json::Record<manager::InstalledRecord> {
  static constexpr std::string_view name = "InstalledRecord";
  static constexpr auto fields = std::tuple{
      json::required("id", &manager::InstalledRecord::id),
      json::required("name", &manager::InstalledRecord::name),
      json::required("zipFile", &manager::InstalledRecord::zipFile),
      json::required("installedAt", &manager::InstalledRecord::installedAt),
      json::required("installedPaths", &manager::InstalledRecord::installedPaths),
      json::required("installRoot", &manager::InstalledRecord::installRoot),
  };
};

template <>
struct json::Record<manager::Registry> {
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = std::tuple{
      json::required("mods", &manager::Registry::mods),
  };
};
