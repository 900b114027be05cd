/*
 * Looks up the embedded page files, inflates them and names their content types. A caller finds an
 * entry by its path and passes it to asset_bytes, which inflates it anew on each call;
 * asset_content_type works from the path alone and needs no entry.
 */
#include "lib/assets.h"

#include <zlib.h>

#include <algorithm>

#include "common/result.h"

namespace lib {

const Asset* find_asset(std::string_view path) {
  auto table = asset_table();
  // The binary search relies on the table being sorted by path in plain byte order.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // The search gives the first entry not less than the path, which may be a neighbour, so equality
  // is checked too.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> asset_bytes(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  uLongf out_len = static_cast<uLongf>(out.size());
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                      reinterpret_cast<const Bytef*>(asset.deflated.data()),
                      static_cast<uLong>(asset.deflated.size()));
  // An empty file still inflates to nothing; anything else must fill exactly.
  if (rc != Z_OK || out_len != out.size())
    return std::unexpected("Embedded file " + std::string(asset.path) + " is damaged");
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},      {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},    {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},        {".txt", "text/plain"},    {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/dir.d/file" the dot is at 4 and the
  // slash at 6.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot));
  // Folds ASCII letters only, independent of locale, so ".PNG" matches ".png".
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (const Type& t : kTypes)
    if (t.extension == ext) return t.content_type;
  return "application/octet-stream";
}

}  // namespace lib
