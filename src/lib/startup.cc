#include "lib/startup.h"

#include <cstdio>

#include "common/result.h"
#include "manager/game.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/recovery.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace lib {

namespace {

// Puts back a change of mods that died part-way, then tidies what killed
// writes left: beside the data files, in the download folder (a download
// cut off keeps its temporary name) and beside the library's zips. Answers
// whether all of that was done. Only a start that holds the writers' lock
// and whose recovery ended tidies: another process busy with its own
// command keeps its journal and its temporary files, and a recovery that
// refused (a game folder not there yet, a full disk) keeps its journal, to
// be met again, and answered, by the next change of mods; the journal or a
// noted zip replacement may name such a file (a replacement's new zip) as
// where the bytes it wrote came from.
bool recover_and_tidy(const manager::AppHandle& app) {
  auto lock = manager::lock_data_folder(app);
  if (!lock) {
    if (lock.error() != manager::kBusyText) std::fprintf(stderr, "%s\n", lock.error().c_str());
    return false;
  }
  if (auto recovered = manager::recover_interrupted_operation(app); !recovered) {
    std::fprintf(stderr, "%s\n", recovered.error().c_str());
    return false;
  }
  // A move of the library killed part-way left its copy in a folder the
  // settings may not name: it is taken back.
  if (auto taken_back = manager::take_back_interrupted_library_move(app); !taken_back) {
    std::fprintf(stderr, "%s\n", taken_back.error().c_str());
    return false;
  }
  if (auto data = manager::resolve_app_data_dir(app)) {
    platform::remove_stale_temp_files(*data);
    platform::remove_stale_temp_files(*data / "cache");
  }
  if (auto library = manager::get_library_path(app)) platform::remove_stale_temp_files(*library);
  return true;
}

}  // namespace

Status app_setup(const manager::AppHandle& app) {
  if (auto ready = manager::ensure_data_files(app); !ready) return ready;
  if (!recover_and_tidy(app)) return {};
  auto settings = manager::get_settings(app);
  if (!settings) return {};
  // A value of blanks counts as set: only an empty path is filled in.
  if (settings->gamePath.empty()) {
    if (auto found = manager::detect_game_path()) {
      settings->gamePath = *found;
      (void)manager::save_settings(app, *settings);  // detected again next start
    }
  }
  return {};
}

std::string setup_failure_text(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace lib
