#include "catalog/client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/services.h"
#include "common/utf8.h"
#include "http/http.h"
#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace catalog {

namespace {

http::Request catalog_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.user_agent = std::string(services::kCatalogUserAgent);
  return request;
}

// Whole seconds since the Unix epoch; 0 for a clock set before it.
long long unix_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<long long>(seconds);
}

}  // namespace

std::string trim_catalog_url(std::string_view url) {
  std::string_view trimmed = text::trim_unicode_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

Result<std::string> catalog_base_url(const manager::AppHandle& app) {
  auto settings = manager::get_settings(app);
  if (!settings) return std::move(settings).failure();
  return catalog_base_url(*settings);
}

Result<std::string> catalog_base_url(const manager::Settings& settings) {
  std::string base = trim_catalog_url(settings.catalogUrl);
  if (base.empty()) return std::unexpected(std::string("Catalog URL is not configured."));
  return base;
}

Result<std::string> get_catalog_text(const manager::AppHandle& app, std::string_view path) {
  auto settings = manager::get_settings(app);
  if (!settings) return std::move(settings).failure();
  return get_catalog_text(*settings, path);
}

Result<std::string> get_catalog_text(const manager::Settings& settings, std::string_view path) {
  auto base = catalog_base_url(settings);
  if (!base) return base;
  http::Request request = catalog_request(*base + std::string(path));
  request.headers = {{"Accept", "application/json"}};
  auto body = http::get_text(request);
  if (body) return std::move(*body);
  if (body.error().stage == http::Error::Stage::kRequest) {
    return std::unexpected("Catalog request failed: " + body.error().text);
  }
  return std::unexpected("Catalog response read failed: " + body.error().text);
}

Result<CatalogFile> fetch_catalog(const manager::AppHandle& app) {
  auto settings = manager::get_settings(app);
  if (!settings) return std::move(settings).failure();
  return fetch_catalog(*settings);
}

Result<CatalogFile> fetch_catalog(const manager::Settings& settings) {
  auto body = get_catalog_text(settings, "/api/catalog");
  if (!body) return std::move(body).failure();
  auto catalog = read_catalog_file(*body);
  if (!catalog) return std::unexpected("Invalid catalog JSON: " + catalog.error());
  store_cached_catalog(*catalog);
  return catalog;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::uint64_t catalog_download_cap(std::uint64_t stated_size) {
  return std::min(std::max(stated_size, http::limits().max_download_bytes), kMaxCatalogDownload);
}

namespace {

// A download in the download folder: written to `partial`, a temporary name
// beside `file` that the start-up's clean-up knows, and given its own name
// only once it is complete (and checked), so that a download cut off, by a
// crash too, never sits there under a name that looks finished.
struct CacheDownload {
  std::filesystem::path file;
  std::filesystem::path partial;
};

Result<CacheDownload> download_partial(const manager::AppHandle& app, std::string_view url,
                                       std::string_view name, std::uint64_t max_bytes) {
  if (!is_plain_file_name(name)) {
    return std::unexpected("'" + text::repair_utf8(name) + "' is not a plain file name.");
  }
  auto data_dir = manager::resolve_app_data_dir(app);
  if (!data_dir) return std::move(data_dir).failure();
  std::filesystem::path folder = *data_dir / "cache";
  if (auto made = platform::create_dirs(folder); !made) return std::move(made).failure();
  std::string file_name = std::to_string(unix_seconds()) + "-" + std::string(name);
  CacheDownload download{folder / platform::path_from_text(file_name),
                         folder / platform::path_from_text(platform::temp_file_name(file_name))};

  // A failed download deletes its file itself.
  auto saved =
      http::download_to_file(catalog_request(std::string(url)), download.partial, max_bytes);
  if (saved) return download;
  switch (saved.error().stage) {
    case http::Error::Stage::kRequest:
      return std::unexpected("Download failed: " + saved.error().text);
    case http::Error::Stage::kFile:
      return std::unexpected(std::move(saved.error().text));
    case http::Error::Stage::kBody:
      break;
  }
  return std::unexpected("Failed to save download: " + saved.error().text);
}

// Gives a complete download its own name, flushed first so that a power cut
// cannot leave that name on fewer bytes; on failure the download goes.
Result<std::filesystem::path> name_download(const CacheDownload& download) {
  Status named =
      platform::flush_beneath(download.partial.parent_path(), download.partial.filename());
  if (named) named = platform::rename_path(download.partial, download.file);
  if (!named) {
    (void)platform::remove_file(download.partial);
    return named.failure();
  }
  return download.file;
}

}  // namespace

Result<std::filesystem::path> download_to_cache(const manager::AppHandle& app, std::string_view url,
                                                std::string_view name, std::uint64_t max_bytes) {
  auto download = download_partial(app, url, name, max_bytes);
  if (!download) return std::move(download).failure();
  return name_download(*download);
}

Result<std::filesystem::path> download_verified(const manager::AppHandle& app, std::string_view url,
                                                std::string_view name, std::string_view sha256,
                                                std::string_view mismatch_text,
                                                std::uint64_t max_bytes) {
  auto download = download_partial(app, url, name, max_bytes);
  if (!download) return std::move(download).failure();
  // Named as the file it becomes: the temporary name goes with it.
  auto digest = sha256_file(download->partial, download->file);
  // A file that failed its check, or could not be checked, is of no use and
  // must not be mistaken for a good one later.
  if (!digest || !digest_equals_ignoring_case(*digest, sha256)) {
    (void)platform::remove_file(download->partial);
    if (!digest) return std::move(digest).failure();
    return std::unexpected(std::string(mismatch_text));
  }
  return name_download(*download);
}

Result<std::vector<CatalogMod>> list_catalog_mods(const manager::AppHandle& app) {
  auto catalog = fetch_catalog(app);
  if (!catalog) return std::move(catalog).failure();
  return std::move(catalog->mods);
}

}  // namespace catalog
