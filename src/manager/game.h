// The game folder: finding it, checking it before game files are changed,
// and telling whether the game is running.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace manager {

inline constexpr std::string_view kGameExeName = "QuillMarsh.exe";
inline constexpr std::string_view kGameExeNameLower = "quillmarsh.exe";
inline constexpr std::string_view kLoaderFolderName = "BepInEx";
// The game's folder name inside a Steam library's steamapps/common.
inline constexpr std::string_view kGameFolderName = "QuillMarsh";

// The candidate game folders that detect_game_path tries, in order: the
// game's folder in each of the platform layer's Steam game folders
// (platform::steam_game_folders), joined by the platform's path rules.
// On Windows: fixed Steam library locations on drives X:, C:, D: and E:.
std::vector<std::string> windows_game_path_candidates();
// On Linux: each Steam library under `home`.
std::vector<std::string> linux_game_path_candidates(const std::filesystem::path& home);
// The candidates of the platform this program runs on.
std::vector<std::string> game_path_candidates();

// The first candidate folder holding QuillMarsh.exe as a regular file (links
// followed), as the candidate's exact text; none when no candidate does.
// Never fails.
std::optional<std::string> detect_game_path();

// Checks the gamePath setting before game files are changed or the game is
// started. Answers the folder, or the message to show:
//  - blank (after trimming Unicode white space): "Set the QuillMarsh game path in Settings first"
//  - no QuillMarsh.exe file in it: "QuillMarsh.exe not found at '<gamePath>'. Check your game
//  path."
//  - no BepInEx folder in it: "BepInEx folder not found. Install BepInEx for QuillMarsh before
//  installing mods."
// The folder is gamePath as stored (the trimming only decides blankness).
Result<std::filesystem::path> validated_game_dir(std::string_view game_path);

// Checks that the gamePath setting names a folder holding QuillMarsh.exe: the
// blank and the QuillMarsh.exe texts of validated_game_dir, whose first half
// it is. Enough before a mod's recorded files are deleted: a game folder
// without a BepInEx folder has nothing to lose there.
Result<std::filesystem::path> game_dir_with_exe(std::string_view game_path);

// The refusal of a write at `rel` below the game folder that meets a link:
// "'<rel>' in the game folder is a link or leads through one; <writer>
// never written through links", `writer` saying what ("mods are").
std::string game_link_refusal(std::string_view rel, std::string_view writer);

// True while a process runs whose executable name is QuillMarsh.exe
// (ASCII case ignored). A process list that cannot be read counts as not
// running. Never fails.
bool is_game_running();

}  // namespace manager
