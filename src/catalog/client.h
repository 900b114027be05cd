// The catalogue service's client: its base address, the catalogue request
// (which refreshes the catalogue cache), and downloads into the download
// folder `cache` of the application data folder.
//
// Every request goes through the shared HTTP client with the catalogue's
// User-Agent; a status of 400 or above is a failed request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/catalog_records.h"
#include "manager/settings.h"

namespace catalog {

// The forms that take the settings use them as loaded; the others load them.

// The catalogUrl setting with Unicode white space trimmed from both ends and
// then every trailing '/' removed. Errors: get_settings's text; "Catalog URL
// is not configured." when nothing is left.
Result<std::string> catalog_base_url(const manager::AppHandle& app);
Result<std::string> catalog_base_url(const manager::Settings& settings);

// The same trimming, on a text.
std::string trim_catalog_url(std::string_view url);

// GETs <base>/api/catalog (Accept: application/json) and reads the answer;
// on success the catalogue cache holds a copy of it. Errors, with the cache
// left as it was: catalog_base_url's text, "Catalog request failed: <http>",
// "Catalog response read failed: <http>", "Invalid catalog JSON: <reader>".
Result<CatalogFile> fetch_catalog(const manager::AppHandle& app);
Result<CatalogFile> fetch_catalog(const manager::Settings& settings);

// The body of GET <base><path> read as JSON text, with the catalogue
// request's failures and texts (shared by /api/catalog and /api/app).
Result<std::string> get_catalog_text(const manager::AppHandle& app, std::string_view path);
Result<std::string> get_catalog_text(const manager::Settings& settings, std::string_view path);

// True when `name` can be a file name of its own in any folder: not empty,
// not "." or "..", and without '/', '\\', ':', NUL or other control
// characters.
bool is_plain_file_name(std::string_view name);

// Downloads `url` into <data>/cache/<unix seconds>-<name> (the folder made
// when missing) and answers that path. The name is checked before anything
// is created or requested. The bytes go to a temporary file beside it
// (platform::temp_file_name, which the start-up's clean-up removes when a
// crash left it), which takes the name, flushed, only once complete: no
// failure, nor a crash part-way, leaves a file under that name. Errors:
// "'<name>' is not a plain file name.", "Failed to resolve app data dir:
// ...", the I/O error's text (folder or file cannot be made, flushed or
// named), "Download failed: <http>" (no file is left), "Failed to save
// download: <http>" (the partial file is deleted; also for a download larger
// than `max_bytes` when that is not 0; else http's cap for downloads of
// unknown size holds).
Result<std::filesystem::path> download_to_cache(const manager::AppHandle& app, std::string_view url,
                                                std::string_view name, std::uint64_t max_bytes = 0);

// The most a catalogue mod's download may take: the size the catalogue
// states is only a hint (the digest decides), so the cap for downloads of
// unknown size when that is more, and never more than kMaxCatalogDownload,
// so that an endless answer cannot fill the disk.
inline constexpr std::uint64_t kMaxCatalogDownload = std::uint64_t{4} << 30;
std::uint64_t catalog_download_cap(std::uint64_t stated_size);

// Downloads as download_to_cache does, checking the file's SHA-256 against
// `sha256` (ASCII case ignored, nothing trimmed) before it takes its name. A
// file that does not match is deleted and the call fails with
// `mismatch_text`; a file that cannot be hashed is deleted too and fails with
// sha256_file's text, which names the path the download would have taken
// ("Failed to hash '<cache>/<seconds>-<name>': <io error>"), not its
// temporary name.
Result<std::filesystem::path> download_verified(const manager::AppHandle& app, std::string_view url,
                                                std::string_view name, std::string_view sha256,
                                                std::string_view mismatch_text,
                                                std::uint64_t max_bytes = 0);

// Command list_catalog_mods: a fresh fetch's mods, in the service's order.
Result<std::vector<CatalogMod>> list_catalog_mods(const manager::AppHandle& app);

}  // namespace catalog
