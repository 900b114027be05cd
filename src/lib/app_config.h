// The application's fixed description (AppContext): who it is, its one window,
// which shell services the page may call, its icons and the embedded page.
// Built into the program; nothing here is read from disk or changed at run
// time. Pure code: the window shell consults it, tests run it without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/app_info.h"
#include "common/result.h"
#include "lib/assets.h"

namespace lib {

struct WindowSettings {
  std::string_view label = "main";  // how the page and the permission table name it
  std::string_view page = "index.html";
  std::string_view title = app_info::kProductName;
  int width = 960;  // inner size at start, logical pixels
  int height = 720;
  int min_width = 720;
  int min_height = 520;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = false;  // the page draws its own title bar and buttons
  bool keyboard_zoom = false;
  // The page's body colour, painted by the window and the web view until the
  // page paints, so that start-up shows no light frame.
  std::string_view background = "#171b28";
  bool file_drops_to_page = false;  // the shell takes file drops; the page has no drop target
#ifdef NDEBUG
  bool developer_tools = false;
#else
  bool developer_tools = true;
#endif
};

// An opaque RGBA image, rows top to bottom, 4 bytes a pixel.
struct IconImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  std::string_view product_name = app_info::kProductName;
  std::string_view version = app_info::kVersion;
  std::string_view identifier = app_info::kIdentifier;
  std::string_view description = "QuillMarsh mod manager";
  std::string_view package_name = "quillmarsh-mod-manager";
  WindowSettings window;
  IconImage default_window_icon;  // 32 x 32, the shop-front glyph
  std::span<const Asset> assets;  // the embedded page
};

// The application's context, built once on first use.
const AppContext& app_context();

// The 32 x 32 window icon (a white shop front on #12151F).
IconImage default_window_icon();

// Whether the page in window `window_label` may call `operation` of the shell
// service `service` (e.g. "window", "minimize"). For "opener"/"open_url",
// `url` must also lie in the opener's scope. The error is the text the page
// sees.
Status check_permission(std::string_view window_label, std::string_view service,
                        std::string_view operation, std::string_view url = {});

// True when the opener may hand `url` to the system: it starts with
// "mailto:", "tel:", "http://" or "https://" (exact case).
bool opener_scope_allows(std::string_view url);

}  // namespace lib
