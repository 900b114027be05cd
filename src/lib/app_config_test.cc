/*
 * Pins the permission decisions and the fixed application description. A table of calls runs
 * through check_permission, two refusals are compared word for word, and the context and icon are
 * checked against literals, values defined by the build and the asset table.
 */
#include "lib/app_config.h"

#include <gtest/gtest.h>

#include "listing/app_handle.h"

namespace lib {
namespace {

// One call and its expected verdict. The url is handed over in every row, although
// check_permission looks at it for opener.open_url alone.
struct PermissionCase {
  std::string_view label;
  std::string_view service;
  std::string_view operation;
  std::string_view url;
  bool allowed;
};

TEST(CheckPermission, FollowsTheTableOfWindowMain) {
  const PermissionCase cases[] = {
      // What the page calls.
      {"main", "window", "minimize", "", true},
      {"main", "window", "toggle_maximize", "", true},
      {"main", "window", "close", "", true},
      {"main", "window", "is_maximized", "", true},
      {"main", "window", "start_dragging", "", true},
      {"main", "dialog", "open", "", true},
      {"main", "dialog", "message", "", true},
      {"main", "app", "version", "", true},
      // Window changes outside the four granted ones.
      {"main", "window", "maximize", "", false},
      {"main", "window", "unmaximize", "", false},
      {"main", "window", "hide", "", false},
      {"main", "window", "set_title", "", false},
      {"main", "window", "start_resize_dragging", "", false},
      {"main", "window", "destroy", "", false},
      // Unknown services and operations, and names that differ only in case.
      {"main", "shell", "execute", "", false},
      {"main", "window", "", "", false},
      {"main", "Window", "minimize", "", false},
      // Only window main holds the capability.
      {"other", "window", "minimize", "", false},
      {"", "app", "version", "", false},
      {"Main", "app", "version", "", false},
      // The opener's address scope.
      {"main", "opener", "open_url", "mailto:someone@example.com", true},
      {"main", "opener", "open_url", "tel:+1555", true},
      {"main", "opener", "open_url", "http://example.com/", true},
      {"main", "opener", "open_url", "https://example.com/a?b", true},
      {"main", "opener", "open_url", "file:///etc/passwd", false},
      {"main", "opener", "open_url", "javascript:alert(1)", false},
      {"main", "opener", "open_url", "ftp://example.com/", false},
      {"main", "opener", "open_url", "HTTPS://example.com/", false},
      {"main", "opener", "open_url", "https:example.com", false},
      {"main", "opener", "open_url", "", false},
      {"other", "opener", "open_url", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    auto result = check_permission(c.label, c.service, c.operation, c.url);
    // The streamed text identifies the failing row, since all rows share this one line; the loop
    // then goes on to the remaining rows.
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.label << " " << c.service << "." << c.operation << " " << c.url;
    // A refusal must also carry some text, because that is what the page gets to show.
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
}

// The two refusals have different wording: a missing grant names service, operation and window,
// while a granted open_url with an address out of scope names the address. Changing either text
// changes what the page sees.
TEST(CheckPermission, RefusalNamesTheOperation) {
  EXPECT_EQ(check_permission("main", "window", "maximize").error(),
            "window.maximize not allowed on window \"main\"");
  EXPECT_EQ(check_permission("main", "opener", "open_url", "file:///x").error(),
            "Not allowed to open url file:///x");
}

// The name, identifier and version are written once, in CMake's project();
// the test gets them from there, not through the generated header.
TEST(AppContext, AgreesWithTheProject) {
  // These members are defaults taken from app_info, so a mismatch means the generated values and
  // the build's definitions have drifted apart.
  const AppContext& app = app_context();
  EXPECT_EQ(app.product_name, QMM_PROJECT_NAME);
  EXPECT_EQ(app.version, QMM_PROJECT_VERSION);
  EXPECT_EQ(app.identifier, QMM_PROJECT_IDENTIFIER);
  EXPECT_EQ(app.window.title, QMM_PROJECT_NAME);
  // The data folder is named by the identifier the handle carries.
  EXPECT_EQ(manager::AppHandle{}.identifier, QMM_PROJECT_IDENTIFIER);
}

// Spells the window's defaults out a second time, so changing one in WindowSettings needs a
// deliberate change here as well.
TEST(AppContext, DescribesTheApplicationAndItsWindow) {
  const AppContext& app = app_context();
  EXPECT_EQ(app.window.label, "main");
  EXPECT_EQ(app.window.page, "index.html");
  EXPECT_EQ(std::pair(app.window.width, app.window.height), std::pair(960, 720));
  EXPECT_EQ(std::pair(app.window.min_width, app.window.min_height), std::pair(720, 520));
  EXPECT_FALSE(app.window.decorations);
  EXPECT_TRUE(app.window.resizable);
  EXPECT_FALSE(app.window.keyboard_zoom);
  EXPECT_EQ(app.assets.size(), asset_table().size());
}

TEST(AppContext, WindowIconIsAnOpaqueWhiteGlyphOnTheDarkBackground) {
  IconImage icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int white = 0;
  // Steps one pixel at a time: 4096 bytes give 1024 pixels, and byte offset i belongs to pixel i /
  // 4, with alpha at i + 3.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    // A pixel counts only if red, green and blue are all 255, so shades between glyph and
    // background are left out.
    if (icon.rgba[i] == 255 && icon.rgba[i + 1] == 255 && icon.rgba[i + 2] == 255) ++white;
  }
  // The corner is background, the glyph covers a fair part of the square.
  EXPECT_EQ(icon.rgba[0], 0x12);
  EXPECT_EQ(icon.rgba[1], 0x15);
  EXPECT_EQ(icon.rgba[2], 0x1F);
  // More than 200 of the 1024 pixels, about a fifth, must be pure white; a blank or nearly blank
  // icon fails.
  EXPECT_GT(white, 200);
}

}  // namespace
}  // namespace lib
