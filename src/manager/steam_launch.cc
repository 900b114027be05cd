#include "manager/steam_launch.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

#include "common/utf8.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

// The text's full Unicode lower-case mapping (the text itself should the
// mapping fail).
std::string unicode_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(s.size() + 16, '\0');
  auto lower = [&] {
    status = U_ZERO_ERROR;
    return ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                static_cast<int32_t>(s.size()), &status);
  };
  int32_t n = lower();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    n = lower();
  }
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The lines of a text: each ends at a line feed, a carriage return before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of `quoted_key` when the trimmed line begins with it.
std::optional<std::string> line_value(std::string_view line, std::string_view quoted_key) {
  std::string_view trimmed = text::trim_unicode_space(line);
  if (!trimmed.starts_with(quoted_key)) return std::nullopt;
  return manifest_key_value(trimmed.substr(quoted_key.size()));
}

bool is_manifest_name(std::string_view name) {
  return name.starts_with("appmanifest_") && name.ends_with(".acf");
}

// A path with trailing separators dropped, so that its parent is the folder
// above its last name.
fs::path without_trailing_separators(const fs::path& path) {
  return path.has_filename() ? path : path.parent_path();
}

// The text of a file name, or none when it is not valid Unicode.
std::optional<std::string> name_text(const fs::path& name) {
  std::string text = platform::path_text(name);
  if (platform::path_from_text(text) != name) return std::nullopt;
  return text;
}

// The folder above `path`, or none at the top.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path p = without_trailing_separators(path);
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

bool is_steam_client_name(const SteamClientRules& rules, std::string_view name) {
  return std::ranges::any_of(rules.file_names, [&](const std::string& client) {
    return rules.names_ignore_ascii_case ? text::ascii_iequals(name, client) : name == client;
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SteamClientRules windows_steam_client_rules() {
  return {{"C:\\Program Files (x86)\\Steam\\steam.exe", "C:\\Program Files\\Steam\\steam.exe",
           "E:\\Steam\\steam.exe", "D:\\Steam\\steam.exe"},
          {"steam.exe"},
          true};
}

SteamClientRules linux_steam_client_rules(std::string_view home) {
  SteamClientRules rules{{"/usr/bin/steam", "/usr/games/steam"}, {"steam", "steam.sh"}, false};
  if (!home.empty()) {
    rules.fixed_paths.push_back(
        platform::join_posix_path_text(home, ".local/share/Steam/steam.sh"));
    rules.fixed_paths.push_back(platform::join_posix_path_text(home, ".steam/steam/steam.sh"));
  }
  return rules;
}

SteamClientRules steam_client_rules() {
  if (platform::is_windows()) return windows_steam_client_rules();
  auto home = platform::home_dir();
  return linux_steam_client_rules(home ? platform::path_text(*home) : std::string());
}

std::string manifest_key_value(std::string_view rest) {
  auto strip_quotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  };
  std::string_view v = strip_quotes(text::trim_unicode_space(rest));
  return std::string(strip_quotes(text::trim_unicode_space(v)));
}

std::optional<std::string> find_steam_app_id(const fs::path& game_dir) {
  auto common = parent_of(game_dir);
  if (!common) return std::nullopt;
  auto steamapps = parent_of(*common);
  if (!steamapps || !platform::exists(*common) || !platform::exists(*steamapps))
    return std::nullopt;
  auto apps_name = name_text(without_trailing_separators(*steamapps).filename());
  if (!apps_name || !text::ascii_iequals(*apps_name, "steamapps")) return std::nullopt;
  std::string folder = platform::path_text(without_trailing_separators(game_dir).filename());
  if (folder.empty() || folder == "." || folder == "..") return std::nullopt;

  auto entries = platform::list_dir(*steamapps);
  if (!entries) return std::nullopt;
  const std::string exact = "\"installdir\"\t\t\"" + folder + "\"";
  const std::string lowered = "\"installdir\"\t\t\"" + unicode_lower(folder) + "\"";
  const std::string folder_ascii = text::ascii_lower(folder);
  for (const auto& entry : *entries) {
    if (!is_manifest_name(platform::path_text(entry.name))) continue;
    // An unreadable manifest ends the search: the built-in id is used.
    auto manifest = platform::read_text_file(*steamapps / entry.name);
    if (!manifest) return std::nullopt;
    auto lines = lines_of(*manifest);
    bool belongs = manifest->find(exact) != std::string::npos ||
                   manifest->find(lowered) != std::string::npos ||
                   std::ranges::any_of(lines, [&](std::string_view line) {
                     std::string l = text::ascii_lower(line);
                     return l.find("\"installdir\"") != std::string::npos &&
                            l.find(folder_ascii) != std::string::npos;
                   });
    if (!belongs) continue;
    for (std::string_view line : lines) {
      auto id = line_value(line, "\"appid\"");
      if (id && all_digits(*id)) return id;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_steam_exe(const fs::path& game_dir, const SteamClientRules& rules) {
  auto common = parent_of(game_dir);
  auto library = common ? parent_of(*common) : std::nullopt;
  if (library && platform::exists(*library)) {
    auto entries = platform::list_dir(*library);
    for (const auto& entry : entries.value_or(std::vector<platform::DirEntry>{})) {
      auto name = name_text(entry.name);
      if (!name || !is_manifest_name(*name)) continue;
      auto manifest = platform::read_text_file(*library / entry.name);
      if (!manifest) continue;
      for (std::string_view line : lines_of(*manifest)) {
        auto value = line_value(line, "\"LauncherPath\"");
        if (!value) continue;
        // Steam writes an absolute path; a relative one would be looked up on
        // PATH when started, which is not the file tested here.
        fs::path launcher = platform::path_from_text(*value);
        if (launcher.is_absolute() &&
            is_steam_client_name(rules, platform::path_text(launcher.filename())) &&
            platform::is_file(launcher))
          return launcher;
      }
    }
  }
  for (const auto& fixed : rules.fixed_paths) {
    fs::path path = platform::path_from_text(fixed);
    if (platform::is_file(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> find_steam_exe(const fs::path& game_dir) {
  return find_steam_exe(game_dir, steam_client_rules());
}

namespace {
// How long the opener is watched for a failure; one still running then
// (Steam starting) counts as launched.
constexpr std::chrono::milliseconds kOpenerWatch{2000};
}  // namespace

Status launch_game(const AppHandle& app) {
  if (is_game_running()) return std::unexpected(std::string("QuillMarsh is already running."));
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  auto game = validated_game_dir(settings->gamePath);
  if (!game) return game.failure();
  std::string app_id = find_steam_app_id(*game).value_or(std::string(STEAM_APP_ID));
  if (auto steam = find_steam_exe(*game)) {
    auto started = platform::spawn_detached({steam->string(), "-applaunch", app_id});
    if (!started) return std::unexpected("Failed to launch via Steam: " + started.error());
    return {};
  }
  std::string uri = "steam://rungameid/" + app_id;
  // Without a Steam client the desktop has no program for steam: addresses
  // and its opener fails at once: that failure is the player's answer.
  auto opened = platform::open_with_default_handler(uri, kOpenerWatch);
  if (!opened) return std::unexpected("Failed to open Steam URI (" + uri + "): " + opened.error());
  return {};
}

}  // namespace manager
