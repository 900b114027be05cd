/*
 * Loads and saves the installed-mod registry as JSON, both through registry_path so that they use
 * the same file.
 */
#include "manager/registry.h"

#include "common/result.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {

Result<std::filesystem::path> registry_path(const AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return dir.failure();
  return *dir / "registry.json";
}

// A failed read stays an error and is not taken for an empty registry, which a later save would
// write over the real records.
Result<Registry> load_registry(const AppHandle& app) {
  auto path = registry_path(app);
  if (!path) return path.failure();
  auto text = platform::read_text_file_or_none(*path);
  if (!text) return text.failure();
  if (!*text) return Registry{};  // none made yet: nothing installed
  return json::read_text<Registry>(**text);
}

// On failure the caller's registry may differ from the disk, so restore_record saves a changed
// copy and adopts it only on success.
Status save_registry(const AppHandle& app, const Registry& registry) {
  auto path = registry_path(app);
  if (!path) return path.failure();
  return platform::write_file_atomic(*path, json::write(registry, json::Style::Pretty));
}

}  // namespace manager
