// The pure rules of each platform (platform.h), built everywhere so that both
// variants are tested on any machine.
#include "platform/platform.h"

namespace platform {

// A backslash goes in only when `base` is non-empty, ends in neither slash and is not a bare
// drive, so an empty base gives `part` unchanged.
std::string join_windows_path_text(std::string_view base, std::string_view part) {
  std::string out(base);
  // On Windows "C:name" is relative to the drive's current folder while "C:\name" starts at its
  // root, so "C:" must gain no separator. Only an ASCII letter counts: "1:" is joined as
  // "1:\BepInEx".
  bool bare_drive = base.size() == 2 && base[1] == ':' &&
                    ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'));
  if (!base.empty() && base.back() != '\\' && base.back() != '/' && !bare_drive) out += '\\';
  out += part;
  return out;
}

// Only '/' counts as a separator here, since a backslash is an ordinary character in a POSIX name.
std::string join_posix_path_text(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!base.empty() && base.back() != '/') out += '/';
  out += part;
  return out;
}

std::vector<std::string> windows_steam_game_folders() {
  return {
      "X:\\SteamLibrary\\steamapps\\common",
      "C:\\Program Files (x86)\\Steam\\steamapps\\common",
      "C:\\Program Files\\Steam\\steamapps\\common",
      "D:\\SteamLibrary\\steamapps\\common",
      "E:\\SteamLibrary\\steamapps\\common",
  };
}

std::vector<std::string> linux_steam_game_folders(std::string_view home) {
  constexpr std::string_view kLibraries[] = {
      ".steam/steam", ".local/share/Steam",
      ".steam/root",  ".var/app/com.valvesoftware.Steam/.local/share/Steam",
      "SteamLibrary",
  };
  std::vector<std::string> out;
  // The inner join absorbs a trailing slash on `home`, so "/home/p" and "/home/p/" give the same
  // list.
  for (std::string_view library : kLibraries)
    out.push_back(join_posix_path_text(join_posix_path_text(home, library), "steamapps/common"));
  return out;
}

}  // namespace platform
