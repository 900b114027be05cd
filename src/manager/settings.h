// The application data folder and settings.json.
//
// Every operation that needs a setting loads it with get_settings at the
// moment it runs; nothing keeps the settings in memory, so a change saved by
// one command is seen by the next.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/result.h"
#include "common/services.h"
#include "listing/app_handle.h"

namespace manager {

// The maker's addresses live with the other services' (common/services.h).
// A player can point catalogUrl elsewhere.
using services::kCatalogWebsiteUrl;
using services::kDefaultCatalogUrl;
using services::kLegacyCatalogUrls;

struct Settings {
  std::string gamePath;     // the folder holding QuillMarsh.exe; empty when not set
  std::string catalogUrl;   // base address of the catalogue service
  std::string libraryPath;  // blank means the default library folder "mods"
  bool onboardingComplete = false;
  bool operator==(const Settings&) const = default;
};

// The per-user application data folder joined with the identifier. Creates
// nothing. Fails with "Failed to resolve app data dir: unknown path".
Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app);
Result<std::filesystem::path> settings_path(const AppHandle& app);
Result<std::filesystem::path> default_library_dir(const AppHandle& app);

// The library folder: libraryPath trimmed when not blank, else the default
// library folder. Loads the settings (the second form takes them loaded);
// creates nothing.
Result<std::filesystem::path> get_library_path(const AppHandle& app);
Result<std::filesystem::path> get_library_path(const AppHandle& app, const Settings& settings);

// Run once at start-up: creates the data folder and the library folder and
// writes a default settings.json and an empty registry.json where nothing is
// yet (no file, or a link to nothing: the file is made at its end). One that
// cannot be read is left as it is; a settings.json that cannot be read, or
// that the reader refuses, fails this (with the load's text).
Status ensure_data_files(const AppHandle& app);

// The detected game folder (or empty), the default catalogue address, an empty
// library path, onboarding not complete.
Settings default_settings();

// Loads settings.json (the default record, unwritten, when nothing is there
// yet: no file, or a link to nothing),
// brings catalogUrl up to date (trimmed, trailing slashes removed, blank or
// legacy addresses replaced by the default) and back-fills a missing
// onboardingComplete; when either changed the record, saves it (a failed save
// is ignored). Errors: the I/O error's text (a loop of links, a refused
// permission), "'<path>' is not a regular file", or the reader's text with
// its position.
Result<Settings> get_settings(const AppHandle& app);

// Writes the record to settings.json as it is, creating the folder when
// missing, and answers it. The file is replaced whole (temporary file, then
// rename), so a crash never leaves it truncated. A gamePath or libraryPath
// holding NUL is refused ("gamePath contains a NUL character, which no file
// path can hold"): the system would cut the path there.
// The save_settings command reads its `settings` argument as a Settings
// record (json::read_argument: an object by key or an array by position).
Result<Settings> save_settings(const AppHandle& app, Settings settings);

// The settings file's text (pretty JSON, no newline at the end).
std::string settings_file_text(const Settings& settings);

}  // namespace manager

template <>
struct json::Record<manager::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      json::required("gamePath", &manager::Settings::gamePath),
      json::defaulted("catalogUrl", &manager::Settings::catalogUrl,
                      [] { return std::string(manager::kDefaultCatalogUrl); }),
      json::defaulted("libraryPath", &manager::Settings::libraryPath),
      json::defaulted("onboardingComplete", &manager::Settings::onboardingComplete),
  };
};
