#include "manager/game.h"

#include "common/utf8.h"
#include "platform/platform.h"
#include "common/result.h"

namespace manager {

std::vector<std::string> windows_game_path_candidates() {
  return {
      "X:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\QuillMarsh",
      "C:\\Program Files\\Steam\\steamapps\\common\\QuillMarsh",
      "D:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
      "E:\\SteamLibrary\\steamapps\\common\\QuillMarsh",
  };
}

std::vector<std::string> linux_game_path_candidates(const std::filesystem::path& home) {
  const char* libraries[] = {
      ".steam/steam",
      ".local/share/Steam",
      ".steam/root",
      ".var/app/com.valvesoftware.Steam/.local/share/Steam",
      "SteamLibrary",
  };
  std::vector<std::string> out;
  for (const char* library : libraries)
    out.push_back(platform::path_text(home / library / "steamapps" / "common" / "QuillMarsh"));
  return out;
}

std::vector<std::string> game_path_candidates() {
#ifdef _WIN32
  return windows_game_path_candidates();
#else
  auto home = platform::home_dir();
  if (!home) return {};
  return linux_game_path_candidates(*home);
#endif
}

std::optional<std::string> detect_game_path() {
  for (auto& candidate : game_path_candidates()) {
    if (platform::is_file(platform::path_from_text(candidate) / kGameExeName)) return candidate;
  }
  return std::nullopt;
}

Result<std::filesystem::path> validated_game_dir(std::string_view game_path) {
  if (text::trim_unicode_space(game_path).empty())
    return std::unexpected(std::string("Set the QuillMarsh game path in Settings first"));
  auto dir = platform::path_from_text(game_path);
  if (!platform::is_file(dir / kGameExeName))
    return std::unexpected("QuillMarsh.exe not found at '" + std::string(game_path) +
                           "'. Check your game path.");
  if (!platform::is_dir(dir / kLoaderFolderName))
    return std::unexpected(std::string(
        "BepInEx folder not found. Install BepInEx for QuillMarsh before installing mods."));
  return dir;
}

bool is_game_running() { return platform::is_process_running(kGameExeNameLower); }

}  // namespace manager
