#include "manager/settings.h"

#include <algorithm>
#include <utility>

#include "common/result.h"
#include "common/utf8.h"
#include "manager/game.h"
#include "manager/registry.h"
#include "platform/platform.h"

namespace manager {
namespace {

// The catalogue address as get_settings answers it: trimmed, trailing
// slashes removed, blank or legacy addresses replaced by the default.
std::string current_catalog_url(std::string_view stored) {
  std::string_view url = text::trim_unicode_space(stored);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::string(kDefaultCatalogUrl);
  for (auto legacy : kLegacyCatalogUrls)
    if (text::ascii_iequals(url, legacy)) return std::string(kDefaultCatalogUrl);
  return std::string(url);
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app) {
  auto base = platform::user_data_dir();
  if (!base) return std::unexpected(std::string("Failed to resolve app data dir: unknown path"));
  return *base / app.identifier;
}

Result<std::filesystem::path> settings_path(const AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return dir;
  return *dir / "settings.json";
}

Result<std::filesystem::path> default_library_dir(const AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return dir;
  return *dir / "mods";
}

Result<std::filesystem::path> get_library_path(const AppHandle& app) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  return get_library_path(app, *settings);
}

Result<std::filesystem::path> get_library_path(const AppHandle& app, const Settings& settings) {
  std::string_view trimmed = text::trim_unicode_space(settings.libraryPath);
  if (!trimmed.empty()) return platform::path_from_text(trimmed);
  return default_library_dir(app);
}

Status ensure_data_files(const AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return dir.failure();
  if (auto made = platform::create_dirs(*dir); !made) return made;

  auto library = get_library_path(app);
  if (!library) return library.failure();
  if (auto made = platform::create_dirs(*library); !made) return made;

  auto settings_file = settings_path(app);
  if (!settings_file) return settings_file.failure();
  // Only where nothing is yet: a file there that cannot be read (a loop of
  // links) is the player's, and answered when it is read.
  if (platform::is_missing(*settings_file)) {
    if (auto saved = save_settings(app, default_settings()); !saved) return saved.failure();
  }

  auto registry_file = registry_path(app);
  if (!registry_file) return registry_file.failure();
  if (platform::is_missing(*registry_file)) {
    if (auto saved = save_registry(app, Registry{}); !saved) return saved;
  }
  return {};
}

Settings default_settings() {
  return Settings{
      .gamePath = detect_game_path().value_or(""),
      .catalogUrl = std::string(kDefaultCatalogUrl),
      .libraryPath = "",
      .onboardingComplete = false,
  };
}

Result<Settings> get_settings(const AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return path.failure();
  // Only a file not made yet gives the defaults: one that cannot be read (a
  // loop of links, a refused permission) is answered, as a save would be.
  auto text = platform::read_text_file_or_none(*path);
  if (!text) return text.failure();
  if (!*text) return default_settings();
  json::AbsentFields absent;
  auto settings = json::read_text<Settings>(**text, absent);
  if (!settings) return settings;

  bool changed = false;
  std::string url = current_catalog_url(settings->catalogUrl);
  if (url != settings->catalogUrl) {
    settings->catalogUrl = std::move(url);
    changed = true;
  }
  // Files written before the setup wizard existed lack the key: a player who
  // had already set a game path has in effect finished the setup.
  if (std::ranges::find(absent, "onboardingComplete") != absent.end()) {
    settings->onboardingComplete = !text::trim_unicode_space(settings->gamePath).empty();
    changed = true;
  }
  if (changed) (void)save_settings(app, *settings);  // retried by the next load
  return settings;
}

std::string settings_file_text(const Settings& settings) {
  return json::write(settings, json::Style::Pretty);
}

Result<Settings> save_settings(const AppHandle& app, Settings settings) {
  // The system would cut a path at its first NUL and act on another folder.
  for (auto [key, value] : {std::pair{"gamePath", &settings.gamePath},
                            std::pair{"libraryPath", &settings.libraryPath}}) {
    if (value->find('\0') != std::string::npos)
      return std::unexpected(std::string(key) +
                             " contains a NUL character, which no file path can hold");
  }
  auto path = settings_path(app);
  if (!path) return path.failure();
  if (auto made = platform::create_dirs(path->parent_path()); !made) return made.failure();
  if (auto written = platform::write_file_atomic(*path, settings_file_text(settings)); !written)
    return written.failure();
  return settings;
}

}  // namespace manager
