/*
 * Checks the embedded table against the dist folder in the source tree, then exact lookup, a
 * damaged entry and the choice of content type. The table has to be generated from the current
 * dist, or the first test fails.
 */
#include "lib/assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing.h"

namespace lib {
namespace {

TEST(AssetTable, HoldsEveryFileOfTheBuildFolderByteForByte) {
  const auto dist = testing_support::source_dir() / "dist";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Rebuilds the table's key from the file's place: dist/ui/a.png becomes "/ui/a.png".
    std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    const Asset* asset = find_asset(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = asset_bytes(*asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, testing_support::read_file(entry.path())) << key;
  }
  // The loop shows that no file is missing; equal counts show that the table has no extra entries.
  EXPECT_EQ(asset_table().size(), files);
  EXPECT_NE(find_asset("/index.html"), nullptr);
}

TEST(AssetTable, LooksUpExactPathsOnly) {
  for (std::string_view path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/",
                                "/missing.png", "/assets", "/../dist/index.html"})
    EXPECT_EQ(find_asset(path), nullptr) << path;
}

TEST(AssetTable, DamagedEntryIsAnErrorNotGarbage) {
  // These bytes have no valid zlib header, so inflating fails, and the caller must get an error
  // instead of five zero bytes.
  Asset broken{"/x.txt", "not zlib", 5};
  EXPECT_FALSE(asset_bytes(broken).has_value());
}

TEST(AssetContentType, FollowsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DWjagzjC.js", "text/javascript"},
      {"/assets/index-C0Lmz-2P.css", "text/css"},
      {"/ui/icon-shop.png", "image/png"},
      {"/ui/ICON.PNG", "image/png"},
      {"/font.woff2", "font/woff2"},
      {"/data.bin", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

}  // namespace
}  // namespace lib
