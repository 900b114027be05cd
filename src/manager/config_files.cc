/*
 * Finds the game's configuration folder and lists, reads and replaces the .cfg files in it.
 * Reading and writing share one resolving step, which checks the name first, then asks the
 * settings for the folder, then compares real paths. Its answer is a canonical folder and a path
 * below it, and the file is opened by that pair, not by the name that was sent. Listing does not
 * go through that step, so it can show a name that reading then refuses.
 */
#include "manager/config_files.h"

#include <algorithm>

#include "common/path_components.h"
#include "common/utf8.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

// The length test comes first because size() - 4 would wrap around for a shorter name. The bare
// name ".cfg" passes.
bool ends_with_cfg_ci(std::string_view name) {
  return name.size() >= 4 && text::ascii_iequals(name.substr(name.size() - 4), ".cfg");
}

// A name the page sent, tied to the folder it must stay in. `relative` is the
// part below the canonical folder that the file is opened by.
struct ResolvedConfig {
  // The canonical path when the file exists, otherwise the folder from get_config_path joined with
  // the trimmed name.
  fs::path path;
  fs::path folder;
  fs::path relative;
};

// The name is judged before the settings are loaded, so a bad name gets its own error even when no
// game path is set.
Result<ResolvedConfig> resolve(const AppHandle& app, std::string_view name) {
  std::string_view trimmed = text::trim_unicode_space(name);
  if (!is_plain_config_name(trimmed))
    return std::unexpected(std::string("Invalid config file name."));
  if (!ends_with_cfg_ci(trimmed))
    return std::unexpected(std::string("Only .cfg files can be edited."));
  auto dir = get_config_path(app);
  if (!dir) return dir.failure();
  fs::path leaf = platform::path_from_text(trimmed);
  fs::path candidate = *dir / leaf;
  auto folder = platform::canonical(*dir);
  if (!folder) return std::unexpected("Failed to resolve config folder: " + folder.error());
  // A missing file is no error here; the callers that need one test for it themselves and word
  // their own message.
  if (!platform::exists(candidate)) return ResolvedConfig{candidate, *folder, leaf};
  auto file = platform::canonical(candidate);
  if (!file) return std::unexpected("Failed to resolve config file: " + file.error());
  // Inside when the folder's components are exactly the file's leading ones.
  auto f = file->begin();
  // Comparing whole components and not text keeps a sibling such as config-old from passing as
  // part of config. The end test must come before *f is read, as the file's path may be the
  // shorter one.
  for (auto d = folder->begin(); d != folder->end(); ++d, ++f) {
    if (f == file->end() || *f != *d)
      return std::unexpected(std::string("Config file must stay inside BepInEx/config."));
  }
  fs::path relative;
  // f stands just past the folder's components, so the rest is the path below it. For a link this
  // is the target's path: alias.cfg pointing at MyMod.cfg gives MyMod.cfg.
  for (; f != file->end(); ++f) relative /= *f;
  return ResolvedConfig{*file, *folder, relative};
}

}  // namespace

Result<fs::path> get_config_path(const AppHandle& app) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  auto game = validated_game_dir(settings->gamePath);
  if (!game) return game.failure();
  fs::path dir = *game / "BepInEx" / "config";
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected("Failed to create config folder: " + made.error());
  return dir;
}

Result<std::vector<ConfigFileEntry>> list_config_files(const AppHandle& app) {
  auto dir = get_config_path(app);
  if (!dir) return dir.failure();
  auto entries = platform::list_dir(*dir);
  if (!entries) return std::unexpected("Failed to read config folder: " + entries.error());
  std::vector<ConfigFileEntry> out;
  for (const auto& entry : *entries) {
    // A name that is not valid Unicode does not survive the trip through text.
    std::string name = platform::path_text(entry.name);
    if (platform::path_from_text(name) != entry.name) continue;
    if (name.empty() || !ends_with_cfg_ci(name)) continue;
    // Follows links, so a link to a file outside the folder is listed, while resolve refuses to
    // open it. Folders and dangling links drop out here.
    if (!platform::is_file(*dir / entry.name)) continue;
    out.push_back({name, entry.size});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return compare_names_ci(a.name, b.name); });
  return out;
}

// Bytes compare as unsigned, so text outside ASCII sorts after the letters. Folding to lower case
// also puts '_' (0x5F) before every letter, where upper case would put it after them.
bool compare_names_ci(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

bool is_plain_config_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL, then the C1 controls (U+0080..U+009F in UTF-8).
    if (c < 0x20 || c == 0x7F) return false;
    // U+0085 is C2 85 and is refused; the no-break space, C2 A0, passes. No lower bound is needed,
    // since continuation bytes start at 0x80.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return false;
    // What a Windows file name cannot hold; ':' would name a data stream there.
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  auto parts = paths::split_components(name);
  return parts.size() == 1 && parts[0].kind == paths::ComponentKind::kNormal;
}

Result<fs::path> resolve_config_file(const AppHandle& app, std::string_view name) {
  auto resolved = resolve(app, name);
  if (!resolved) return resolved.failure();
  return resolved->path;
}

Result<std::string> read_config_file(const AppHandle& app, std::string_view name) {
  auto resolved = resolve(app, name);
  if (!resolved) return resolved.failure();
  if (!platform::is_file(resolved->path))
    return std::unexpected("Config file '" + std::string(name) + "' was not found.");
  // The text travels to the page whole, escaped, and into an editor: a file
  // no configuration ever reaches is refused before anything is read.
  if (auto identity = platform::file_identity(resolved->path);
      identity && identity->size > kMaxConfigFileBytes) {
    // Adding one byte less than a MiB before the shift rounds up: 16 MiB and one byte is reported
    // as 17, not as the 16 that is still allowed.
    std::uint64_t mib = (identity->size + (1u << 20) - 1) >> 20;
    return std::unexpected("Config file '" + std::string(name) + "' is too large to edit (" +
                           std::to_string(mib) + " MiB).");
  }
  // The limit is passed again because the file can grow after the size test, and that test is
  // skipped when file_identity fails.
  auto bytes =
      platform::read_file_beneath(resolved->folder, resolved->relative, kMaxConfigFileBytes);
  // Turns bad text into an error of the same result, so both kinds of failure get the same "Failed
  // to read" wording below.
  if (bytes && !text::is_valid_utf8(*bytes))
    bytes = std::unexpected(std::string(platform::kInvalidUtf8Text));
  if (!bytes)
    return std::unexpected("Failed to read '" + std::string(name) + "': " + bytes.error());
  return bytes;
}

Status write_config_file(const AppHandle& app, std::string_view name, std::string_view contents) {
  // Stands before resolve, so a running game is reported even for a bad name or a missing game
  // path.
  if (is_game_running())
    return std::unexpected(std::string("Close QuillMarsh before saving config files."));
  auto resolved = resolve(app, name);
  if (!resolved) return resolved.failure();
  if (!platform::is_file(resolved->path))
    return std::unexpected(
        "Config file '" + std::string(name) +
        "' was not found. Run the game once with the mod enabled to generate it.");
  // Writes to the resolved target, so saving through a link replaces the file it points to and
  // leaves the link in place.
  auto written =
      platform::write_file_atomic_beneath(resolved->folder, resolved->relative, contents);
  if (!written)
    return std::unexpected("Failed to save '" + std::string(name) + "': " + written.error());
  return {};
}

}  // namespace manager
