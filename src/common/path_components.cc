/*
 * Cuts a path into components by scanning its characters, with no file system call. prefix_length
 * measures a drive or double-separator prefix, split_components walks on from there, and the
 * remaining functions judge the path by the resulting components. Components are views into the
 * caller's string, while functions that return a path return their own copy.
 */
#include "common/path_components.h"

#include "common/utf8.h"

namespace paths {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Length of a drive, UNC or device prefix at the start of `path` (0 if none).
std::size_t prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // "\\server\share", "\\?\C:", "\\.\device": the two segments after the
    // double separator belong to the prefix.
    std::size_t i = 2;
    // For "\\server\share\a" i stops at 8, steps over that separator and stops at 14. The
    // separator at 14 stays outside the prefix and becomes the root.
    for (int segment = 0; segment < 2 && i <= path.size(); ++segment) {
      while (i < path.size() && !is_sep(path[i])) ++i;
      if (segment == 0 && i < path.size()) ++i;
    }
    return i;
  }
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  return 0;
}

}  // namespace

std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = prefix_length(path);
  if (i > 0) out.push_back({ComponentKind::kPrefix, path.substr(0, i)});
  // A root clears this but a prefix does not, so "C:./a" keeps its "." while "/./a" drops it.
  bool at_start = true;
  if (i < path.size() && is_sep(path[i])) {
    out.push_back({ComponentKind::kRoot, path.substr(i, 1)});
    at_start = false;
  }
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t begin = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    if (i == begin) break;
    std::string_view text = path.substr(begin, i - begin);
    if (text == ".") {
      if (at_start) out.push_back({ComponentKind::kCurDir, text});
    } else if (text == "..") {
      out.push_back({ComponentKind::kParentDir, text});
    } else {
      out.push_back({ComponentKind::kNormal, text});
    }
    at_start = false;
  }
  return out;
}

std::optional<std::string> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (const Component& c : split_components(name)) {
    switch (c.kind) {
      case ComponentKind::kPrefix:
      case ComponentKind::kRoot:
        return std::nullopt;
      case ComponentKind::kCurDir:
        break;
      case ComponentKind::kParentDir:
        // Tested at every step, not on the final sum: "../a" would end at depth 0 but has already
        // climbed out.
        if (depth == 0) return std::nullopt;
        --depth;
        break;
      case ComponentKind::kNormal:
        ++depth;
        break;
    }
  }
  return std::string(name);
}

bool has_parent_or_absolute_component(std::string_view path) {
  for (const Component& c : split_components(path)) {
    if (c.kind == ComponentKind::kParentDir || c.kind == ComponentKind::kPrefix ||
        c.kind == ComponentKind::kRoot)
      return true;
  }
  return false;
}

std::optional<std::string> strip_leading_component(std::string_view path, std::string_view name) {
  std::vector<Component> parts = split_components(path);
  // "MyMod/" has only one component, so it gives none and not an empty rest.
  if (parts.size() < 2 || parts[0].kind != ComponentKind::kNormal ||
      !text::ascii_iequals(parts[0].text, name))
    return std::nullopt;
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += parts[i].text;
  }
  return rest;
}

}  // namespace paths
