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

Status app_setup(const manager::AppHandle& app) {
  if (auto ready = manager::ensure_data_files(app); !ready) return ready;
  // What a write killed half-way (a crash, a power cut) left beside the
  // data files, and a download cut off in the download folder (it keeps its
  // temporary name until it is complete).
  if (auto data = manager::resolve_app_data_dir(app)) {
    platform::remove_stale_temp_files(*data);
    platform::remove_stale_temp_files(*data / "cache");
  }
  // An install or uninstall that died part-way is put back before anything
  // else touches the game folder. Another process busy with its own command
  // keeps its journal: that one is not ours to judge. A failure here (a game
  // folder not there yet, a full disk) keeps the journal and is met again,
  // and answered, by the next change of mods.
  if (auto lock = manager::lock_data_folder(app)) {
    if (auto recovered = manager::recover_interrupted_operation(app); !recovered)
      std::fprintf(stderr, "%s\n", recovered.error().c_str());
    // A move of the library killed part-way left its copy in a folder the
    // settings may not name: it is taken back.
    if (auto taken_back = manager::take_back_interrupted_library_move(app); !taken_back)
      std::fprintf(stderr, "%s\n", taken_back.error().c_str());
  } else if (lock.error() != manager::kBusyText) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
  }
  // Beside the library's zips only once that is done: a zip replacement
  // killed part-way may still rename its new copy into place.
  if (auto library = manager::get_library_path(app)) platform::remove_stale_temp_files(*library);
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
