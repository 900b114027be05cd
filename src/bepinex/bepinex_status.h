// The BepInEx loader: which build is installed in the game folder, which one
// the bleeding-edge builds page offers as the newest Unity IL2CPP win-x64
// build, and the status record the page shows from the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace bepinex {

// What marks a Unity IL2CPP win-x64 artifact's file name on the builds page.
inline constexpr std::string_view kArtifactMarker = "BepInEx-Unity.IL2CPP-win-x64-";
// The version shown for a loader that is present but cannot be read.
inline constexpr std::string_view kUnknownVersion = "unknown";

// The newest build on the builds page.
struct LatestBepInExBuild {
  std::string version;  // e.g. "6.0.0-be.754", build metadata removed
  std::string commit;   // always empty
  std::string url;      // the artifact's download address
  std::uint32_t build = 0;
};

// The answer of get_bepinex_status and install_bepinex. `installed`,
// `localVersion` and `localBuild` go together; so do the four latest fields.
// (Build numbers are u32 values kept in u64 fields for the JSON writer.)
struct BepInExStatus {
  bool installed = false;
  std::optional<std::string> localVersion;
  std::optional<std::uint64_t> localBuild;
  std::optional<std::string> latestVersion;
  std::optional<std::uint64_t> latestBuild;
  std::optional<std::string> latestDownloadUrl;
  std::optional<std::string> latestCommit;  // "" whenever the latest build is known
  bool updateAvailable = false;
  std::string message;
  bool operator==(const BepInExStatus&) const = default;
};

// The text up to its first '+', Unicode white space trimmed from both ends.
std::string strip_build_metadata(std::string_view version);

// The decimal number right after the first "-be." (ASCII case ignored), as
// u32 (leading zeros allowed); none when there is no such number or it does
// not fit.
std::optional<std::uint32_t> parse_build_number(std::string_view version);

// The newest build listed on `page` (the builds page's HTML), the first
// candidate link in page order; download addresses are `page_url` + "/" +
// the link as written. Errors: "No Unity.IL2CPP-win-x64 artifact found on the
// bleeding-edge builds page." and "Could not parse build number from <file name>".
Result<LatestBepInExBuild> parse_builds_page(std::string_view page, std::string_view page_url);

// Requests the builds page (services::bepinex_builds_page()) and parses it.
// Errors: "Failed to fetch BepInEx builds page: <http error>", "Failed to read
// builds page: <error>", and those of parse_builds_page.
Result<LatestBepInExBuild> fetch_latest_bepinex_build();

// The loader file: <game>/BepInEx/core/BepInEx.Unity.IL2CPP.dll.
std::filesystem::path loader_file(const std::filesystem::path& game_dir);

// The loader's product version, read from the DLL's version resource,
// white space trimmed; none when it cannot be read or is empty.
std::optional<std::string> query_loader_version(const std::filesystem::path& loader);

// Loads the settings (their error is the only failure), reads the installed
// loader and requests the builds page (whose failure only shows in the
// answer). A blank gamePath answers at once, without either.
Result<BepInExStatus> get_bepinex_status(const manager::AppHandle& app);

// Opens the builds page in the player's browser; not waited for.
Status open_bepinex_builds();

}  // namespace bepinex

template <>
struct json::Record<bepinex::BepInExStatus> {
  using S = bepinex::BepInExStatus;
  static constexpr std::string_view name = "BepInExStatus";
  static constexpr auto fields = std::tuple{
      json::required("installed", &S::installed),
      json::required("localVersion", &S::localVersion),
      json::required("localBuild", &S::localBuild),
      json::required("latestVersion", &S::latestVersion),
      json::required("latestBuild", &S::latestBuild),
      json::required("latestDownloadUrl", &S::latestDownloadUrl),
      json::required("latestCommit", &S::latestCommit),
      json::required("updateAvailable", &S::updateAvailable),
      json::required("message", &S::message),
  };
};
