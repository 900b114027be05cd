// The start-up step: runs once after the window exists and before the page's
// first request is served.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/result.h"
#include "listing/app_handle.h"

namespace lib {

// Prepares the data folder and files (a failure ends start-up), then, under
// the data folder's writers' lock, puts back what a change of mods that died
// part-way changed and removes the temporary files that killed writes left
// in the data, download and library folders; then, when the settings load
// and gamePath is empty (zero length), stores the detected game folder.
// While another process holds the lock, or when that recovery does not end
// (it refuses, or stops part-way, its journal kept for the next try), the
// start stops there: it removes no temporary file and saves nothing, so a
// start that did not get the lock, or whose recovery refused (which changes
// nothing), leaves the data folder as it was. Failures after the data
// files are ready are printed on stderr and ignored. Setting the window
// icon is left to the window, which runs right after this.
Status app_setup(const manager::AppHandle& app);

// The fatal message for a failed start-up step:
// "Failed to setup app: error encountered during setup hook: <error>".
std::string setup_failure_text(std::string_view error);

}  // namespace lib
