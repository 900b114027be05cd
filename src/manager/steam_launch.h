// The Play button: QuillMarsh is started through the Steam client, with the
// game's Steam app id taken from the app manifests beside the game folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"

namespace manager {

// The game's Steam app id, used when no manifest gives one.
inline constexpr std::string_view STEAM_APP_ID = "2853730";

// Where the Steam client is looked for, and the file names it goes by, on one
// platform. A manifest's LauncherPath is started only when its file name is
// one of these, so a manifest in a writable library cannot choose the program.
struct SteamClientRules {
  std::vector<std::string> fixed_paths;  // tried in this order
  std::vector<std::string> file_names;   // the client's own file names
  bool names_ignore_ascii_case = false;
};
// steam.exe (ASCII case ignored) in Program Files (x86), Program Files, E:\Steam, D:\Steam.
SteamClientRules windows_steam_client_rules();
// steam or steam.sh: /usr/bin/steam, /usr/games/steam, then <home>/.local/share/Steam/steam.sh
// and <home>/.steam/steam/steam.sh (the home ones only when `home` is not empty).
SteamClientRules linux_steam_client_rules(std::string_view home);
// This platform's.
SteamClientRules steam_client_rules();

// The value of a manifest key: `rest` (the line after the quoted key) with
// white space, then double quotes, then white space, then double quotes
// removed from both ends. Escapes are not undone.
std::string manifest_key_value(std::string_view rest);

// The game's app id from the appmanifest_*.acf files of the `steamapps` folder
// two levels above `game_dir`: the first manifest (listing order) whose
// installdir names the game folder and that has an all-digit "appid". None
// when the folder is not under steamapps, nothing matches, or a manifest met
// before the match cannot be read as UTF-8 text.
std::optional<std::string> find_steam_app_id(const std::filesystem::path& game_dir);

// The Steam client to start: a manifest's LauncherPath (any manifest two
// levels above `game_dir`) that is an existing file named as the client, else
// the first existing fixed location of `rules`. None when neither is found.
std::optional<std::filesystem::path> find_steam_exe(const std::filesystem::path& game_dir,
                                                    const SteamClientRules& rules);
std::optional<std::filesystem::path> find_steam_exe(const std::filesystem::path& game_dir);

// Starts the game through Steam ("<client> -applaunch <id>"), or, with no
// client found, opens "steam://rungameid/<id>" with the desktop's opener.
// Never waits for the started program. Errors, in this order: "QuillMarsh is
// already running." (nothing started), those of get_settings and
// validated_game_dir unchanged, "Failed to launch via Steam: <error>" and
// "Failed to open Steam URI (<uri>): <error>".
Status launch_game(const AppHandle& app);

}  // namespace manager
