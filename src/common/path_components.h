// Path components: how the program reads a relative path that came from
// outside (a zip entry name, a recorded install path) without asking the
// operating system, so the answer is the same on every platform.
//
// A path is split at both '/' and '\'. Repeated separators and a trailing
// separator add nothing. A "." is a component only at the very start (after a
// drive prefix that has no root); elsewhere it is dropped. ".." is always a
// component. A drive prefix ("C:") or a UNC/device prefix ("\\server\share",
// "\\?\...", "\\.\...") and a leading separator (the root) are components of
// their own kinds. Everything else is a normal component.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

enum class ComponentKind {
  kPrefix,     // "C:" or "\\server\share" (text as written, separators kept)
  kRoot,       // a leading separator
  kCurDir,     // "." at the start
  kParentDir,  // ".."
  kNormal,     // any other name
};

struct Component {
  ComponentKind kind;
  std::string_view text;  // a view into the path given
};

// The components of `path`, in order. The views point into `path`.
std::vector<Component> split_components(std::string_view path);

// The safe form of an archive entry name: none when the name holds a NUL,
// starts with a prefix or a root, or climbs above its own top with ".."
// (each normal component goes one level down, each ".." one level up, a
// leading "." does nothing); otherwise the name unchanged.
std::optional<std::string> enclosed_name(std::string_view name);

// True when any component of `path` is "..", a prefix or a root.
bool has_parent_or_absolute_component(std::string_view path);

// When the first component of `path` is a normal component equal to `name`
// (ASCII letters folded) and at least one component follows it: the
// following components joined with '/' (a "." that stood inside is gone).
// Otherwise none.
std::optional<std::string> strip_leading_component(std::string_view path, std::string_view name);

}  // namespace paths
