/*
 * Builds the shell's configuration from the application context and runs the shell with it. Window
 * values are copied over first; then callbacks connect the shell to start-up, command dispatch,
 * permission checks and the embedded page's files. Failures leave the callbacks as values: an
 * error text, an empty optional or an answer whose ok is false.
 */
#include "app/app.h"

#include "common/result.h"
#include "lib/app_config.h"
#include "lib/assets.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"

namespace app {

ShellConfig shell_config(const manager::AppHandle& app) {
  const lib::AppContext& context = lib::app_context();
  ShellConfig config;
  config.label = std::string(context.window.label);
  config.title = std::string(context.window.title);
  config.width = context.window.width;
  config.height = context.window.height;
  config.min_width = context.window.min_width;
  config.min_height = context.window.min_height;
  config.developer_tools = context.window.developer_tools;
  config.background = std::string(context.window.background);
  config.start_page = std::string(context.window.page);
  config.app_version = std::string(context.version);
  const lib::IconImage& icon = context.default_window_icon;
  // With no pixels the icon field keeps its default instead of receiving an empty image.
  if (!icon.rgba.empty()) config.icon = ShellIcon{icon.width, icon.height, icon.rgba};

  // The handle is captured by copy, since this runs after shell_config has returned and the
  // caller's may have been a temporary.
  config.setup = [app]() -> Status {
    auto ready = lib::app_setup(app);
    if (!ready) return std::unexpected(lib::setup_failure_text(ready.error()));
    return {};
  };
  // On the shell's command thread, one call at a time: the dispatcher and the
  // operations below it touch no window state.
  config.invoke = [app](std::string_view name,
                        std::string_view args_json) -> std::optional<ShellAnswer> {
    auto answer =
        lib::invoke_handler(app, lib::CommandCall{std::string(name), std::string(args_json)});
    // An empty result means no answer at all, which differs from a command that ran and failed:
    // that one still carries its JSON, with ok false.
    if (!answer) return std::nullopt;
    return ShellAnswer{answer->ok, std::move(answer->json)};
  };
  config.not_found_text = [](std::string_view name) { return lib::command_not_found_text(name); };
  config.permission = [](std::string_view label, std::string_view service,
                         std::string_view operation, std::string_view url) {
    return lib::check_permission(label, service, operation, url);
  };
  config.serve = [](std::string_view path) -> std::optional<ShellFile> {
    const lib::Asset* asset = lib::find_asset(path);
    if (!asset) return std::nullopt;
    auto bytes = lib::asset_bytes(*asset);
    // Bytes that cannot be produced look the same to the shell as an unknown path.
    if (!bytes) return std::nullopt;
    return ShellFile{std::move(*bytes), std::string(lib::asset_content_type(path))};
  };
  return config;
}

int run() { return run_shell_app(shell_config(manager::AppHandle{})); }

}  // namespace app
