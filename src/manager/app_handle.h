// The running application as the operations see it: the one thing through
// which they reach the application data folder. Taking it never fails.
#pragma once

#include <string>
#include <string_view>

namespace manager {

// Reverse-domain identifier; also the name of the per-user data folder.
inline constexpr std::string_view kAppIdentifier = "com.varnu.quillmarsh-mod-manager";
inline constexpr std::string_view kProductName = "QuillMarsh Mod Manager";
inline constexpr std::string_view kAppVersion = "0.1.3";

struct AppHandle {
  std::string identifier = std::string(kAppIdentifier);
};

}  // namespace manager
