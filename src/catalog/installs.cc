#include "catalog/installs.h"

#include <utility>

#include "catalog/client.h"
#include "listing/mod_id.h"
#include "manager/game.h"
#include "manager/install.h"
#include "manager/library.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace catalog {

namespace {

// install_from_catalog with the command's settings loaded.
Result<manager::ModEntry> install_with_settings(const manager::AppHandle& app, std::string_view id,
                                                manager::Settings settings) {
  // The settings, the registry, the library listing and the question whether
  // the game runs: each once, handed down from here.
  auto catalog = fetch_catalog(settings);
  if (!catalog) return std::move(catalog).failure();
  const CatalogMod* entry = nullptr;
  for (const CatalogMod& mod : catalog->mods) {
    if (mod.id == id) {
      entry = &mod;
      break;
    }
  }
  if (!entry) return std::unexpected("Catalog mod '" + std::string(id) + "' was not found.");
  // The id names the download and the library zip.
  if (!is_plain_file_name(id)) {
    return std::unexpected("Catalog mod id '" + std::string(id) +
                           "' cannot be used as a file name.");
  }
  const std::string zip_name = std::string(id) + ".zip";

  auto download =
      download_verified(app, entry->downloadUrl, zip_name, entry->sha256,
                        "The download of catalog mod '" + std::string(id) +
                            "' does not match the SHA-256 digest published in the catalog.",
                        catalog_download_cap(entry->sizeBytes));
  if (!download) return std::move(download).failure();

  // Asked after the download, right before the library is touched. A new zip
  // touches no game files, so the game may be running then; a replacement
  // (and the crash recovery that comes first) waits until it is closed.
  const bool game_running = manager::is_game_running();
  auto listed = manager::list_library(
      app, std::move(settings), game_running ? manager::Recovery::kSkip : manager::Recovery::kRun);
  if (!listed) return std::move(listed).failure();
  manager::LoadedState& state = listed->state;
  const std::vector<manager::ModEntry>& mods = listed->mods;
  auto replace = [&](std::string_view zip_file) -> Result<manager::ModEntry> {
    if (game_running) return std::unexpected(std::string(manager::kGameRunningText));
    return manager::replace_library_zip_file(app, zip_file, *download, state, mods);
  };

  // The zip that stands for the entry is replaced by its file name: its id
  // may be shared with another zip, which must stay as it is.
  for (const manager::ModEntry& mod : mods) {
    if (mod.id == id || (mod.catalogId && *mod.catalogId == id)) return replace(mod.zipFile);
  }

  // The library calls "<id>.zip" by the slug of its stem, which is the id
  // itself only for ids that are their own slug. Another zip under that id
  // would make every later command by id act on one of the two only, so it
  // is refused as an import of such a zip is.
  const std::string library_id = manager::mod_slug(id);
  for (const manager::ModEntry& mod : mods) {
    if (mod.id == library_id && mod.zipFile != zip_name) {
      return std::unexpected("A mod with the id '" + library_id + "' is already in the library: '" +
                             mod.zipFile + "'");
    }
  }
  auto library = manager::get_library_path(app, state.settings);
  if (!library) return std::move(library).failure();
  std::filesystem::path target = *library / platform::path_from_text(zip_name);
  if (platform::exists_no_follow(target)) return replace(zip_name);
  // The copy never leaves a partial zip under the real name, nor replaces one
  // that appeared meanwhile.
  if (auto copied = platform::copy_file_durable(*download, target, false); !copied) {
    return std::unexpected("Failed to import catalog zip: " + copied.error());
  }
  auto added = manager::library_entry(app, state, zip_name);
  if (!added) return std::move(added).failure();
  if (!*added) return std::unexpected(std::string("Imported catalog mod not found in library."));
  return std::move(**added);
}

}  // namespace

Result<manager::ModEntry> install_from_catalog(const manager::AppHandle& app, std::string_view id) {
  auto settings = manager::get_settings(app);
  if (!settings) return std::move(settings).failure();
  return install_with_settings(app, id, std::move(*settings));
}

Result<manager::ModEntry> update_catalog_mod(const manager::AppHandle& app, std::string_view id) {
  // The catalogue id comes from this listing; the install lists again after
  // its download, which can take long.
  auto listed = manager::list_library(app, manager::Recovery::kSkip);
  if (!listed) return std::move(listed).failure();
  auto mod = manager::find_mod_by_id(std::move(listed->mods), id);
  if (!mod) return std::unexpected("Mod '" + std::string(id) + "' not found");
  if (!mod->catalogId) return std::unexpected(std::string("This mod is not in the catalog."));
  return install_with_settings(app, *mod->catalogId, std::move(listed->state.settings));
}

}  // namespace catalog
