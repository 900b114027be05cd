// The running application as the operations see it: the one thing through
// which they reach the application data folder. Taking it never fails.
#pragma once

#include <string>
#include <string_view>

#include "common/app_info.h"

namespace manager {

struct AppHandle {
  std::string identifier = std::string(app_info::kIdentifier);
};

}  // namespace manager
