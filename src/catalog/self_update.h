// The application's own updates, as the catalogue service publishes them
// (`/api/app`).
//
// On Windows the update is the published installer, started once its digest
// is checked (or, without one, the portable build). Elsewhere no installer
// is ever started: the update is the portable build, downloaded and checked,
// whose path the page then opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace catalog {

// The answer of check_app_update.
struct AppUpdateInfo {
  std::string currentVersion;  // this build's version
  std::optional<std::string>
      latestVersion;  // the release's version as sent; none without a release
  bool updateAvailable = false;
  std::optional<std::string> changelog;  // none when empty or without a release
  std::optional<std::string> installerUrl;
  std::optional<std::string> installerFilename;
  std::optional<std::string> portableUrl;
  bool operator==(const AppUpdateInfo&) const = default;
};

// The name under which the portable build is saved.
inline constexpr std::string_view kPortableDownloadName = "QuillMarshModManager-portable.zip";

// The numbers of a version text: its longest beginning of digits and dots,
// split at the dots, each piece read as a u64; empty pieces and pieces above
// the u64 range are dropped ("0..1.4" gives 0, 1, 4; "v1" gives nothing).
std::vector<std::uint64_t> version_parts(std::string_view version);

// True when `latest` is newer than `current`: compared number by number
// (a missing number counts as 0) when both have numbers; otherwise when
// `latest` is not empty and differs from `current`.
bool is_newer_version(std::string_view latest, std::string_view current);

// Command check_app_update: compares the published release with this build.
// Errors: catalog_base_url's text, "Catalog request failed: <http>",
// "Catalog response read failed: <http>", "Invalid catalog JSON: <reader>".
Result<AppUpdateInfo> check_app_update(const manager::AppHandle& app);

// Which file an update installs.
enum class UpdateKind {
  kInstallerFirst,  // Windows: the installer, started; else the portable build
  kPortableOnly,    // other systems: the portable build only
};

// The kind this build uses.
UpdateKind update_kind_of_this_system();

// Command install_app_update: fetches the release again and, whatever its
// version (also one not newer than this build), downloads the chosen file into the download
// folder, checks its SHA-256 (a file that fails is deleted), starts it when
// it is the installer, and answers the file's path. Errors: those of
// check_app_update, "No installer or portable build is published yet.",
// "No portable build of version <v> is published yet; its installer is for
// Windows.", download_to_cache's and sha256_file's texts, "The downloaded file '<name>'
// does not match its published SHA-256 digest.", "Failed to start
// installer: <os error>".
Result<std::string> install_app_update(const manager::AppHandle& app, UpdateKind kind);

}  // namespace catalog

template <>
struct json::Record<catalog::AppUpdateInfo> {
  static constexpr std::string_view name = "AppUpdateInfo";
  static constexpr auto fields = std::tuple{
      json::required("currentVersion", &catalog::AppUpdateInfo::currentVersion),
      json::required("latestVersion", &catalog::AppUpdateInfo::latestVersion),
      json::required("updateAvailable", &catalog::AppUpdateInfo::updateAvailable),
      json::required("changelog", &catalog::AppUpdateInfo::changelog),
      json::required("installerUrl", &catalog::AppUpdateInfo::installerUrl),
      json::required("installerFilename", &catalog::AppUpdateInfo::installerFilename),
      json::required("portableUrl", &catalog::AppUpdateInfo::portableUrl),
  };
};
