// The BepInEx configuration files (*.cfg in <game>/BepInEx/config): the back
// end of the page's configuration editor.
//
// Every name that comes from the page goes through resolve_config_file,
// which confines it to that one folder. No state survives a call: the
// settings and the folder are read afresh each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace manager {

// One configuration file as the page lists it.
struct ConfigFileEntry {
  std::string name;             // as the folder listing spells it, extension included
  std::uint64_t sizeBytes = 0;  // as the folder listing reports it
  bool operator==(const ConfigFileEntry&) const = default;
};

// <gamePath>/BepInEx/config, created with its parents when missing. Errors:
// those of get_settings and validated_game_dir unchanged, or
// "Failed to create config folder: <io error>".
Result<std::filesystem::path> get_config_path(const AppHandle& app);

// The regular files (links followed) of the configuration folder whose names
// are UTF-8 and end with ".cfg" in any ASCII case, sorted by
// compare_names_ci (stable, so names equal but for case keep listing order).
// Errors: those of get_config_path, or "Failed to read config folder: <io error>".
Result<std::vector<ConfigFileEntry>> list_config_files(const AppHandle& app);

// True when `a` sorts strictly before `b` once ASCII letters are lower-cased
// (bytewise; a prefix sorts first).
bool compare_names_ci(std::string_view a, std::string_view b);

// True when `name`, already trimmed, can name a configuration file: one
// plain file name (no separator, "..", drive prefix, NUL, control character
// or any of <>:"|?*), whatever its extension.
bool is_plain_config_name(std::string_view name);

// The path that a configuration file name from the page stands for, confined
// to the configuration folder. The name is trimmed of Unicode white space
// first. Errors, in this order: "Invalid config file name." (see
// is_plain_config_name), "Only .cfg files can be edited.", those of
// get_config_path, "Failed to resolve config folder: <io error>",
// "Failed to resolve config file: <io error>", and
// "Config file must stay inside BepInEx/config." when the canonical file
// (a link followed) lies outside the canonical folder. A name that names
// nothing yet answers the folder joined with the name.
Result<std::filesystem::path> resolve_config_file(const AppHandle& app, std::string_view name);

// The largest configuration file read_config_file reads; configuration
// files are a few KiB.
inline constexpr std::uint64_t kMaxConfigFileBytes = 16u << 20;

// The whole file as text, unchanged (byte-order mark and line ends kept).
// Errors: those of resolve_config_file, "Config file '<name>' was not found.",
// "Config file '<name>' is too large to edit (<n> MiB)." (over
// kMaxConfigFileBytes, checked before reading; <n> rounded up) and
// "Failed to read '<name>': <io error or invalid UTF-8>", with the name as
// passed. The file is opened without following a link below the folder.
Result<std::string> read_config_file(const AppHandle& app, std::string_view name);

// Replaces an existing configuration file's content with `contents`, through
// a temporary file beside it renamed over it, so a failure never leaves it
// truncated. Refused first of all while the game runs ("Close QuillMarsh
// before saving config files."); then the errors of resolve_config_file,
// "Config file '<name>' was not found. Run the game once with the mod enabled
// to generate it." (nothing is created) and "Failed to save '<name>': <io error>".
Status write_config_file(const AppHandle& app, std::string_view name, std::string_view contents);

}  // namespace manager

template <>
struct json::Record<manager::ConfigFileEntry> {
  static constexpr std::string_view name = "ConfigFileEntry";
  static constexpr auto fields = std::tuple{
      json::required("name", &manager::ConfigFileEntry::name),
      json::required("sizeBytes", &manager::ConfigFileEntry::sizeBytes),
  };
};
