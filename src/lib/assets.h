// The AssetTable: the page's files (index.html, its script, style sheet and
// images), embedded in the program at build time from dist/ and served to the
// web view on the application's own origin. Read-only for the process's life.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lib {

struct Asset {
  std::string_view path;      // from the page's root, starting with "/"
  std::string_view deflated;  // the file's bytes, zlib-compressed
  std::size_t size = 0;       // the file's size once inflated
};

// Every embedded file, sorted by path. Generated from dist/ by assets_gen.py.
std::span<const Asset> asset_table();

// The entry whose path equals `path` exactly, or nullptr.
const Asset* find_asset(std::string_view path);

// The file's bytes, inflated. Fails only on a damaged table.
Result<std::string> asset_bytes(const Asset& asset);

// The content type to serve a file with, chosen by its extension
// (HTML, script, style sheet, images, fonts, JSON); others are
// "application/octet-stream".
std::string_view asset_content_type(std::string_view path);

}  // namespace lib
