/*
 * Decides which shell calls a window's page may make, and supplies the constant description the
 * window is built from. check_permission matches the window label, then looks for an exact pair of
 * service and operation in a compiled-in table, and puts opener.open_url through a second test on
 * the address itself. app_context fills its object from member defaults, the icon pixels and the
 * asset table, and returns that same object on later calls. Nothing else is kept between calls, so
 * they may come in any order.
 */
#include "lib/app_config.h"

#include <algorithm>

#include "common/result.h"
#include "lib/app_config_icon.h"

namespace lib {
namespace {

// Width and height are written apart from the pixels, so this ties them together: 32 * 32 pixels
// of 4 bytes make 4096. An array of another size stops the build.
static_assert(sizeof(kWindowIconRgba) == 32 * 32 * 4);

struct Grant {
  std::string_view service;
  std::string_view operation;
};

// The one capability of window `main`. Anything not listed is refused; in
// particular no window operation that changes the window other than
// minimize, toggle_maximize, close and start_dragging.
constexpr Grant kGrants[] = {
    {"app", "version"},
    {"app", "name"},
    {"app", "identifier"},
    {"app", "bundle_type"},
    {"app", "supports_multiple_windows"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "shell_version"},
    {"dialog", "open"},
    {"dialog", "save"},
    {"dialog", "message"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"image", "new"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "new"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "append"},
    {"menu", "prepend"},
    {"menu", "insert"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "items"},
    {"menu", "popup"},
    {"menu", "text"},
    {"menu", "set_text"},
    {"menu", "is_enabled"},
    {"menu", "set_enabled"},
    {"menu", "is_checked"},
    {"menu", "set_checked"},
    {"menu", "set_accelerator"},
    {"menu", "set_icon"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"opener", "open_url"},
    {"opener", "reveal_item_in_dir"},
    {"path", "resolve_directory"},
    {"path", "resolve"},
    {"path", "normalize"},
    {"path", "join"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "basename"},
    {"path", "is_absolute"},
    {"resources", "close"},
    {"tray", "new"},
    {"tray", "get_by_id"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"webview", "internal_toggle_devtools"},
    {"window", "minimize"},
    {"window", "toggle_maximize"},
    {"window", "close"},
    {"window", "start_dragging"},
    {"window", "internal_toggle_maximize"},
    {"window", "get_all_windows"},
    {"window", "title"},
    {"window", "theme"},
    {"window", "scale_factor"},
    {"window", "inner_position"},
    {"window", "outer_position"},
    {"window", "inner_size"},
    {"window", "outer_size"},
    {"window", "current_monitor"},
    {"window", "primary_monitor"},
    {"window", "monitor_from_point"},
    {"window", "available_monitors"},
    {"window", "cursor_position"},
    {"window", "is_fullscreen"},
    {"window", "is_minimized"},
    {"window", "is_maximized"},
    {"window", "is_focused"},
    {"window", "is_decorated"},
    {"window", "is_resizable"},
    {"window", "is_maximizable"},
    {"window", "is_minimizable"},
    {"window", "is_closable"},
    {"window", "is_visible"},
    {"window", "is_enabled"},
    {"window", "is_always_on_top"},
    {"window", "activity_name"},
    {"window", "scene_identifier"},
};
// A grant added or dropped must be matched by a change here, so the page's rights cannot shift
// unnoticed.
static_assert(std::size(kGrants) == 101);

// Must stay equal to the default of WindowSettings::label; if the two differ, the page in the
// application's window is refused every call.
constexpr std::string_view kGrantedWindow = "main";

}  // namespace

IconImage default_window_icon() { return {32, 32, kWindowIconRgba}; }

const AppContext& app_context() {
  // A function-local static is initialised once even if several threads arrive together, and the
  // returned reference stays valid until the program exits.
  static const AppContext context = [] {
    AppContext c;
    c.default_window_icon = default_window_icon();
    c.assets = asset_table();
    return c;
  }();
  return context;
}

// Only the prefix is examined. The web schemes include their slashes, so "https:example.com" is
// refused, while "mailto:" and "tel:" need just the colon.
bool opener_scope_allows(std::string_view url) {
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

Status check_permission(std::string_view window_label, std::string_view service,
                        std::string_view operation, std::string_view url) {
  const bool granted =
      window_label == kGrantedWindow && std::ranges::any_of(kGrants, [&](const Grant& g) {
        return g.service == service && g.operation == operation;
      });
  if (!granted)
    return std::unexpected(std::string(service) + "." + std::string(operation) +
                           " not allowed on window \"" + std::string(window_label) + "\"");
  // An open_url call that leaves url at its empty default is refused here, because no prefix
  // matches; other operations ignore url.
  if (service == "opener" && operation == "open_url" && !opener_scope_allows(url))
    return std::unexpected("Not allowed to open url " + std::string(url));
  return {};
}

}  // namespace lib
