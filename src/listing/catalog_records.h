// The catalogue service's records: the catalogue (`/api/catalog`), its mods,
// and the application release with its downloadable files (`/api/app`, and
// the catalogue's `app` member).
//
// Reading follows the service's JSON strictly (see common/json.h): each
// record is an object (keys in any order, unknown keys skipped, a repeated key
// refused) or an array of its values by position. Values are kept exactly as
// sent: no trimming, no case change, no check of a digest's or an address's
// form. The optional parts (`app`, `publishedAt`, `installer`, `portable`)
// may be left out of an object but must stand in an array, as null when
// there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace catalog {

// One downloadable file of a release (the installer or the portable build).
struct CatalogArtifact {
  std::string filename;  // the name the service suggests for the download
  std::string sha256;    // hex digest; compared ignoring ASCII case
  std::uint64_t sizeBytes = 0;
  std::string downloadUrl;  // fetched with GET
  bool operator==(const CatalogArtifact&) const = default;
};

// The newest release of the application that the service offers.
struct AppRelease {
  std::string version;
  std::string changelog;                   // empty when absent
  std::optional<std::string> publishedAt;  // kept, never read
  std::optional<CatalogArtifact> installer;
  std::optional<CatalogArtifact> portable;  // a zip
  bool operator==(const AppRelease&) const = default;
};

// One mod that the catalogue offers.
struct CatalogMod {
  std::string id;  // library mods are matched against it
  std::string name;
  std::string latestVersion;  // shown, never compared
  std::string changelog;      // empty when absent
  std::string filename;
  std::string sha256;  // hex digest of the zip at downloadUrl; compared ignoring ASCII case
  std::uint64_t sizeBytes = 0;
  std::string downloadUrl;
  std::string publishedAt;  // as the service sends it; empty when absent
  bool operator==(const CatalogMod&) const = default;
};

// The whole `/api/catalog` answer. Mods stay in document order, duplicates
// included.
struct CatalogFile {
  std::vector<CatalogMod> mods;
  std::optional<AppRelease> app;
  bool operator==(const CatalogFile&) const = default;
};

// Reads a catalogue answer: the whole text is one CatalogFile, with only
// white space around it. Errors: the reader's message followed by
// " at line L column C" (the caller adds its own prefix).
Result<CatalogFile> read_catalog_file(std::string_view text);

// Reads an `/api/app` answer: null (no release published) or one AppRelease.
// Errors as for read_catalog_file.
Result<std::optional<AppRelease>> read_app_release(std::string_view text);

// The compact JSON array of the mods, each object with all nine keys in
// declaration order (the answer of list_catalog_mods).
std::string write_catalog_mods(const std::vector<CatalogMod>& mods);

}  // namespace catalog

// ---- JSON declarations -------------------------------------------------------
//
// A field that is optional in an object still needs its element in the array
// form (json::defaulted_in_object); a short array is reported at the
// position of the first field left without a value ("invalid length 4" for
// a mod of three values, whose changelog at position 3 takes its default).

template <>
struct json::Record<catalog::CatalogArtifact> {
  static constexpr std::string_view name = "CatalogArtifact";
  static constexpr auto fields = std::tuple{
      json::required("filename", &catalog::CatalogArtifact::filename),
      json::required("sha256", &catalog::CatalogArtifact::sha256),
      json::required("sizeBytes", &catalog::CatalogArtifact::sizeBytes),
      json::required("downloadUrl", &catalog::CatalogArtifact::downloadUrl),
  };
};

template <>
struct json::Record<catalog::AppRelease> {
  static constexpr std::string_view name = "AppRelease";
  static constexpr auto fields = std::tuple{
      json::required("version", &catalog::AppRelease::version),
      json::defaulted("changelog", &catalog::AppRelease::changelog),
      json::defaulted_in_object("publishedAt", &catalog::AppRelease::publishedAt),
      json::defaulted_in_object("installer", &catalog::AppRelease::installer),
      json::defaulted_in_object("portable", &catalog::AppRelease::portable),
  };
};

template <>
struct json::Record<catalog::CatalogMod> {
  static constexpr std::string_view name = "CatalogMod";
  static constexpr auto fields = std::tuple{
      json::required("id", &catalog::CatalogMod::id),
      json::required("name", &catalog::CatalogMod::name),
      json::required("latestVersion", &catalog::CatalogMod::latestVersion),
      json::defaulted("changelog", &catalog::CatalogMod::changelog),
      json::required("filename", &catalog::CatalogMod::filename),
      json::required("sha256", &catalog::CatalogMod::sha256),
      json::required("sizeBytes", &catalog::CatalogMod::sizeBytes),
      json::required("downloadUrl", &catalog::CatalogMod::downloadUrl),
      json::defaulted("publishedAt", &catalog::CatalogMod::publishedAt),
  };
};

template <>
struct json::Record<catalog::CatalogFile> {
  static constexpr std::string_view name = "CatalogFile";
  static constexpr auto fields = std::tuple{
      json::defaulted("mods", &catalog::CatalogFile::mods),
      json::defaulted_in_object("app", &catalog::CatalogFile::app),
  };
};
