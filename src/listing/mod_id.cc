#include "listing/mod_id.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

#include "common/utf8.h"

namespace manager {
namespace {

// The full upper-case mapping of one character given as UTF-8 (root locale:
// the language-independent mappings, so "ß" gives "SS").
std::string upper_case_mapping(std::string_view ch) {
  static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(ucasemap_open("", 0, &err),
                                                                &ucasemap_close);
  }();
  if (!map) return std::string(ch);
  char buf[64];  // one character maps to at most three, each of four bytes
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToUpper(map.get(), buf, sizeof buf, ch.data(),
                                   static_cast<int32_t>(ch.size()), &err);
  if (U_FAILURE(err) || n < 0) return std::string(ch);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string mod_slug(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    if (ch >= 'A' && ch <= 'Z') {
      out += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out += ch;
    } else if (!out.empty() && out.back() != '-') {
      // Every byte of a multi-byte character lands here; the run is one dash.
      out += '-';
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string display_name(std::string_view stem) {
  std::string out;
  bool in_word = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stem.data());
  const auto length = static_cast<int32_t>(stem.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    std::string_view ch =
        stem.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    bool space = c == '-' || c == '_' || (c >= 0 && u_isUWhiteSpace(c));
    if (space) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (!out.empty()) out += ' ';
      // An ill-formed byte starts a word as it is.
      out += c >= 0 ? upper_case_mapping(ch) : std::string(ch);
      in_word = true;
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

bool has_zip_extension(std::string_view file_name) {
  auto ext = file_extension(file_name);
  return ext && text::ascii_iequals(*ext, "zip");
}

}  // namespace manager
