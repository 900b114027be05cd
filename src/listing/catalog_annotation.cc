#include "listing/catalog_annotation.h"

#include <optional>
#include <string>

#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "listing/mod_id.h"
#include "platform/platform.h"

namespace catalog {

namespace {

// The stem of a file name: the text before its last '.', unless that '.' is
// the first character (then the whole name).
std::string_view file_stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The zip's digest, made at most once for this entry (the first stage that
// needs it and the update flag share it).
class ZipDigest {
 public:
  explicit ZipDigest(const std::string& zip_path) : path_(zip_path) {}
  const Result<std::string>& get() {
    if (!digest_) digest_ = sha256_file(platform::path_from_text(path_));
    return *digest_;
  }

 private:
  const std::string& path_;
  std::optional<Result<std::string>> digest_;
};

const CatalogMod* find_match(const CatalogFile& catalog, const manager::ModEntry& mod,
                             ZipDigest& digest) {
  std::string name_slug = manager::mod_slug(mod.name);
  for (const CatalogMod& entry : catalog.mods) {
    if (entry.id == mod.id || entry.id == name_slug) return &entry;
  }
  std::string stem_slug = manager::mod_slug(file_stem(mod.zipFile));
  for (const CatalogMod& entry : catalog.mods) {
    if (entry.id == stem_slug) return &entry;
  }
  const Result<std::string>& zip_digest = digest.get();
  if (!zip_digest) return nullptr;
  for (const CatalogMod& entry : catalog.mods) {
    if (digest_equals_ignoring_case(*zip_digest, entry.sha256)) return &entry;
  }
  return nullptr;
}

}  // namespace

void apply_catalog_to_mods(std::vector<manager::ModEntry>& mods) {
  std::shared_ptr<const CatalogFile> catalog = cached_catalog();
  if (!catalog) return;
  for (manager::ModEntry& mod : mods) {
    ZipDigest digest(mod.zipPath);
    const CatalogMod* entry = find_match(*catalog, mod, digest);
    if (!entry) continue;
    const Result<std::string>& zip_digest = digest.get();
    mod.catalogUpdateAvailable =
        !zip_digest || !digest_equals_ignoring_case(*zip_digest, entry->sha256);
    mod.catalogId = entry->id;
    mod.catalogName = entry->name;
    mod.catalogVersion = entry->latestVersion;
  }
}

}  // namespace catalog
