/*
 * Asks the catalogue service for the application's published release, compares its version with
 * the running one, and downloads the installer or portable build on request. The check and the
 * install each fetch `/api/app` through the same helper, so an install acts on the release it has
 * just read, not on an earlier check's result. Failures come back as error strings in the Result.
 */
#include "catalog/self_update.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "catalog/client.h"
#include "common/app_info.h"
#include "listing/catalog_records.h"
#include "platform/platform.h"

namespace catalog {

namespace {

// The two layers differ: an error means the request or the parsing failed, while a success holding
// an empty optional means that no release is published.
Result<std::optional<AppRelease>> fetch_release(const manager::AppHandle& app) {
  auto body = get_catalog_text(app, "/api/app");
  if (!body) return std::move(body).failure();
  auto release = read_app_release(*body);
  if (!release) return std::unexpected("Invalid catalog JSON: " + release.error());
  return release;
}

}  // namespace

// Only the leading run of digits and dots counts: "1.2.3-beta.4" gives {1, 2, 3}, and "v1.2" gives
// nothing. Empty pieces are skipped, not read as zero, so "1..2" gives {1, 2}.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::size_t end = 0;
  while (end < version.size() &&
         (version[end] == '.' || (version[end] >= '0' && version[end] <= '9'))) {
    ++end;
  }
  std::vector<std::uint64_t> parts;
  std::string_view rest = version.substr(0, end);
  for (;;) {
    std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size())
      parts.push_back(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  std::vector<std::uint64_t> l = version_parts(latest);
  std::vector<std::uint64_t> c = version_parts(current);
  // Without numbers on both sides there is no order to go by, so any non-empty, different text
  // counts as newer.
  if (l.empty() || c.empty()) return !latest.empty() && latest != current;
  for (std::size_t i = 0; i < std::max(l.size(), c.size()); ++i) {
    // The shorter version is padded with zeros: "1.2" equals "1.2.0", and "1.10" beats "1.9"
    // because parts compare as numbers.
    std::uint64_t a = i < l.size() ? l[i] : 0;
    std::uint64_t b = i < c.size() ? c[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

Result<AppUpdateInfo> check_app_update(const manager::AppHandle& app) {
  auto release = fetch_release(app);
  if (!release) return std::move(release).failure();
  AppUpdateInfo info;
  info.currentVersion = std::string(app_info::kVersion);
  // No published release is a successful check with only the current version filled in.
  if (!*release) return info;
  const AppRelease& r = **release;
  info.latestVersion = r.version;
  info.updateAvailable = is_newer_version(r.version, app_info::kVersion);
  if (!r.changelog.empty()) info.changelog = r.changelog;
  if (r.installer) {
    info.installerUrl = r.installer->downloadUrl;
    info.installerFilename = r.installer->filename;
  }
  if (r.portable) info.portableUrl = r.portable->downloadUrl;
  return info;
}

UpdateKind update_kind_of_this_system() {
  return platform::is_windows() ? UpdateKind::kInstallerFirst : UpdateKind::kPortableOnly;
}

Result<std::string> install_app_update(const manager::AppHandle& app, UpdateKind kind) {
  auto release = fetch_release(app);
  if (!release) return std::move(release).failure();
  const std::optional<AppRelease>& r = *release;
  if (!r || (!r->installer && !r->portable)) {
    return std::unexpected(std::string("No installer or portable build is published yet."));
  }
  // What is published is fetched whatever its version: the page offers the
  // button only for a newer one, and a player who asks again gets the same.
  bool run_installer = kind == UpdateKind::kInstallerFirst && r->installer;
  // Reached only for kPortableOnly: with kInstallerFirst and no installer, the check above has
  // already ensured a portable build. Past this point the chosen artifact exists.
  if (!run_installer && !r->portable) {
    return std::unexpected("No portable build of version " + r->version +
                           " is published yet; its installer is for Windows.");
  }
  const CatalogArtifact& artifact = run_installer ? *r->installer : *r->portable;
  std::string name = run_installer ? artifact.filename : std::string(kPortableDownloadName);
  auto file = download_verified(
      app, artifact.downloadUrl, name, artifact.sha256,
      "The downloaded file '" + name + "' does not match its published SHA-256 digest.");
  if (!file) return std::move(file).failure();
  // Only the installer is started; a portable build is just downloaded and its path returned.
  if (run_installer) {
    if (auto started = platform::spawn_detached({file->string()}); !started) {
      return std::unexpected("Failed to start installer: " + started.error());
    }
  }
  return platform::path_text(*file);
}

}  // namespace catalog
