/*
 * Compares the loader in the game folder with the one offered on the builds page and turns the
 * outcome into a status with a ready message. The local version is read from the loader DLL, the
 * remote one from a file name in the page's links. Both lose their '+' suffix and are then
 * compared by build number alone. A page that cannot be fetched or understood is an error for the
 * fetching functions, but the status merely words its message differently.
 */
#include "bepinex/bepinex_status.h"

#include <charconv>

#include "bepinex/pe_version.h"
#include "common/services.h"
#include "common/utf8.h"
#include "http/http.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace bepinex {
namespace {

constexpr std::string_view kNoArtifact =
    "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page.";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the search would go on matching for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// "6.0.0-be.754+abc1234" becomes "6.0.0-be.754". Without a '+', find gives npos and substr keeps
// the whole text.
std::string strip_build_metadata(std::string_view version) {
  return std::string(text::trim_unicode_space(version.substr(0, version.find('+'))));
}

// "6.0.0-BE.754" gives 754: case is ignored, and the digits right behind the first "-be." count,
// whatever follows them. No digits there, or a number too large for 32 bits such as 4294967296,
// gives nullopt and not a wrapped value.
std::optional<std::uint32_t> parse_build_number(std::string_view version) {
  std::string lower = text::ascii_lower(version);
  std::size_t at = lower.find("-be.");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + 4);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, number);
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return number;
}

// Takes the first link that holds the marker and ends in .zip. Build numbers are not compared, so
// the page's own order decides which build counts as the latest.
Result<LatestBepInExBuild> parse_builds_page(std::string_view page, std::string_view page_url) {
  constexpr std::string_view kLink = "href=\"/projects/bepinex_be/";
  std::size_t cursor = 0;
  while (true) {
    std::size_t link = page.find(kLink, cursor);
    if (link == std::string_view::npos) return std::unexpected(std::string(kNoArtifact));
    std::size_t rest_start = link + kLink.size();
    std::size_t quote = page.find('"', rest_start);
    if (quote == std::string_view::npos) return std::unexpected(std::string(kNoArtifact));
    std::string_view rest = page.substr(rest_start, quote - rest_start);
    // Going on from the closing quote moves every round further along the page, so the loop ends
    // when the links run out.
    cursor = quote;
    if (rest.find(kArtifactMarker) == std::string_view::npos || !rest.ends_with(".zip")) continue;

    std::size_t slash = rest.rfind('/');
    std::string file_name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    // The '+' must be decoded before strip_build_metadata looks for it, or
    // "6.0.0-be.754%2Babc1234" would keep its suffix. Only `file_name` is changed; `rest` stays
    // encoded for the download address.
    replace_all(file_name, "%2B", "+");
    replace_all(file_name, "%2b", "+");
    std::string_view version = file_name;
    while (version.starts_with(kArtifactMarker)) version.remove_prefix(kArtifactMarker.size());
    while (version.ends_with(".zip")) version.remove_suffix(4);
    std::string stripped = strip_build_metadata(version);
    auto build = parse_build_number(stripped);
    // A matching link without a build number ends the search with an error; later links are not
    // tried.
    if (!build) return std::unexpected("Could not parse build number from " + file_name);
    return LatestBepInExBuild{.version = std::move(stripped),
                              .commit = "",
                              .url = std::string(page_url) + "/" + std::string(rest),
                              .build = *build};
  }
}

Result<LatestBepInExBuild> fetch_latest_bepinex_build() {
  std::string page_url = services::bepinex_builds_page();
  auto page = http::get_text(
      {.url = page_url, .user_agent = std::string(services::kBepInExUserAgent), .headers = {}});
  if (!page) {
    if (page.error().stage == http::Error::Stage::kRequest)
      return std::unexpected("Failed to fetch BepInEx builds page: " + page.error().text);
    return std::unexpected("Failed to read builds page: " + page.error().text);
  }
  return parse_builds_page(*page, page_url);
}

std::filesystem::path loader_file(const std::filesystem::path& game_dir) {
  return game_dir / "BepInEx" / "core" / "BepInEx.Unity.IL2CPP.dll";
}

// A blank version counts as none, so the caller needs one placeholder for both.
std::optional<std::string> query_loader_version(const std::filesystem::path& loader) {
  auto version = read_product_version(loader);
  if (!version) return std::nullopt;
  std::string trimmed(text::trim_unicode_space(*version));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Fails only when the settings cannot be read. A blank game path returns early, before any
// request.
Result<BepInExStatus> get_bepinex_status(const manager::AppHandle& app) {
  auto settings = manager::get_settings(app);
  if (!settings) return settings.failure();
  BepInExStatus status;
  if (text::trim_unicode_space(settings->gamePath).empty()) {
    status.message = "Set the QuillMarsh game path first.";
    return status;
  }
  std::filesystem::path game = platform::path_from_text(settings->gamePath);
  std::filesystem::path loader = loader_file(game);
  if (platform::is_file(loader)) {
    std::string version =
        strip_build_metadata(query_loader_version(loader).value_or(std::string(kUnknownVersion)));
    status.installed = true;
    // Must come before the next line, which moves the string away. A version without a build
    // number counts as build 0.
    status.localBuild = parse_build_number(version).value_or(0);
    status.localVersion = std::move(version);
  } else if (platform::is_dir(game / "BepInEx")) {
    // The folder without the loader file still counts as installed, with an unknown version and
    // build 0.
    status.installed = true;
    status.localVersion = std::string(kUnknownVersion);
    status.localBuild = 0;
  }

  auto latest = fetch_latest_bepinex_build();  // a failure only shows as "unavailable"
  if (latest) {
    status.latestVersion = latest->version;
    status.latestBuild = latest->build;
    status.latestDownloadUrl = latest->url;
    status.latestCommit = latest->commit;
  }

  if (!status.installed) {
    if (latest) {
      status.message =
          "BepInEx not installed. Latest Unity IL2CPP win-x64 is " + latest->version + ".";
      status.updateAvailable = true;
    } else {
      status.message = "BepInEx not installed, and the builds page could not be reached.";
    }
  } else if (!latest) {
    status.message =
        "Installed " + *status.localVersion + ". Could not check bleeding-edge builds.";
  } else if (*status.localBuild < latest->build) {
    // Build 0 is below any real build, so an unknown version is offered the update. A local build
    // newer than the page's falls through to "up to date".
    status.message = "Update available: " + *status.localVersion + " \u2192 " + latest->version +
                     " (win-x64 IL2CPP).";
    status.updateAvailable = true;
  } else {
    status.message = "BepInEx is up to date (" + *status.localVersion + ").";
  }
  return status;
}

Status open_bepinex_builds() {
  return platform::open_with_default_handler(services::bepinex_builds_page());
}

}  // namespace bepinex
