/*
 * Turns the platform's Steam folders into candidate game folders, picks the first that holds the
 * game's executable, and checks a stored path before it is used. validated_game_dir runs
 * game_dir_with_exe first, so a missing executable is reported ahead of a missing loader folder.
 * No state is kept between calls.
 */
#include "manager/game.h"

#include "common/result.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace manager {

namespace {

// The game's folder inside each of `steam_folders`, joined by `join`.
std::vector<std::string> game_folders_in(const std::vector<std::string>& steam_folders,
                                         std::string (*join)(std::string_view, std::string_view)) {
  // Keeps the order of steam_folders, which decides the winner in detect_game_path when several
  // folders hold the game.
  std::vector<std::string> out;
  for (const auto& folder : steam_folders) out.push_back(join(folder, kGameFolderName));
  return out;
}

}  // namespace

std::vector<std::string> windows_game_path_candidates() {
  return game_folders_in(platform::windows_steam_game_folders(), platform::join_windows_path_text);
}

std::vector<std::string> linux_game_path_candidates(const std::filesystem::path& home) {
  return game_folders_in(platform::linux_steam_game_folders(platform::path_text(home)),
                         platform::join_posix_path_text);
}

std::vector<std::string> game_path_candidates() {
  return game_folders_in(platform::steam_game_folders(), platform::join_path_text);
}

std::optional<std::string> detect_game_path() {
  for (auto& candidate : game_path_candidates()) {
    // A game folder that is there but lacks the executable is passed over, and the search goes on.
    if (platform::is_file(platform::path_from_text(candidate) / kGameExeName)) return candidate;
  }
  return std::nullopt;
}

Result<std::filesystem::path> game_dir_with_exe(std::string_view game_path) {
  // With an empty setting the path below would be the bare executable name, looked up in the
  // program's current folder.
  if (text::trim_unicode_space(game_path).empty())
    return std::unexpected(std::string("Set the QuillMarsh game path in Settings first"));
  auto dir = platform::path_from_text(game_path);
  if (!platform::is_file(dir / kGameExeName))
    return std::unexpected("QuillMarsh.exe not found at '" + std::string(game_path) +
                           "'. Check your game path.");
  return dir;
}

Result<std::filesystem::path> validated_game_dir(std::string_view game_path) {
  auto dir = game_dir_with_exe(game_path);
  if (!dir) return dir;
  if (!platform::is_dir(*dir / kLoaderFolderName))
    return std::unexpected(std::string(
        "BepInEx folder not found. Install BepInEx for QuillMarsh before installing mods."));
  return dir;
}

// `writer` must bring its own verb, since the text goes straight on with "never written".
std::string game_link_refusal(std::string_view rel, std::string_view writer) {
  return "'" + std::string(rel) + "' in the game folder is a link or leads through one; " +
         std::string(writer) + " never written through links";
}

bool is_game_running() { return platform::is_process_running(kGameExeNameLower); }

}  // namespace manager
