#include "manager/registry.h"

#include "manager/settings.h"
#include "platform/platform.h"
#include "common/result.h"

namespace manager {

Result<std::filesystem::path> registry_path(const AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "registry.json";
}

Result<Registry> load_registry(const AppHandle& app) {
  auto path = registry_path(app);
  if (!path) return std::unexpected(path.error());
  if (!platform::exists(*path)) return Registry{};
  auto text = platform::read_text_file(*path);
  if (!text) return std::unexpected(text.error());
  return json::read_text<Registry>(*text);
}

Status save_registry(const AppHandle& app, const Registry& registry) {
  auto path = registry_path(app);
  if (!path) return std::unexpected(path.error());
  return platform::write_file_atomic(*path, json::write(registry, json::Style::Pretty));
}

}  // namespace manager
