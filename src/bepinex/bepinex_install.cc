#include "bepinex/bepinex_install.h"

#include <array>
#include <chrono>
#include <vector>

#include "common/path_components.h"
#include "common/services.h"
#include "common/utf8.h"
#include "http/http.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace bepinex {
namespace {

// The name's normal components, or none when the name must not be written
// at all: "..", a root or a prefix anywhere, a NUL, or nothing to write.
std::optional<std::vector<std::string_view>> normal_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (const auto& c : paths::split_components(name)) {
    switch (c.kind) {
      case paths::ComponentKind::kNormal:
        parts.push_back(c.text);
        break;
      case paths::ComponentKind::kCurDir:
        break;
      default:
        return std::nullopt;
    }
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Status write_entry(zip::EntryReader& reader, const std::filesystem::path& target) {
  if (auto made = platform::create_dirs(target.parent_path()); !made) return made;
  auto out = platform::OutputFile::create(target);
  if (!out) return out.failure();
  std::vector<char> buf(1 << 16);
  while (true) {
    auto got = reader.read(buf.data(), buf.size());
    if (!got) return got.failure();
    if (*got == 0) break;
    if (auto written = out->write(buf.data(), *got); !written) return written;
  }
  return out->close();
}

}  // namespace

bool is_skipped_entry(std::string_view name) {
  auto parts = normal_components(name);
  if (!parts) return false;  // refused earlier for its own reasons
  std::string joined = text::ascii_lower(join(*parts));
  // Inside these folders only; the folders themselves are made.
  for (std::string_view inside : {"bepinex/plugins/", "bepinex/config/"})
    if (joined.starts_with(inside)) return true;
  // These folders with everything in them; a file of such a name is kept.
  const bool folder_entry = name.ends_with('/') || name.ends_with('\\');
  for (std::string_view whole : {"bepinex/cache", "bepinex/interop", "bepinex/unity-libs"})
    if ((joined == whole && folder_entry) || joined.starts_with(std::string(whole) + "/"))
      return true;
  return false;
}

Status extract_bepinex_zip(const std::filesystem::path& zip_path,
                           const std::filesystem::path& game_dir) {
  auto file = platform::InputFile::open(zip_path);
  if (!file) return std::unexpected("Failed to open download: " + file.error());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return std::unexpected("Invalid BepInEx zip: " + archive.error());

  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i);
    if (!reader) return reader.failure();
    std::string name = archive->entry(i).name;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (name.find("..") != std::string::npos) continue;
    auto parts = normal_components(name);
    if (!parts || is_skipped_entry(name)) continue;
    std::filesystem::path target = game_dir;
    for (auto part : *parts) target /= platform::path_from_text(part);
    if (archive->entry(i).is_dir || name.ends_with('/')) {
      if (auto made = platform::create_dirs(target); !made) return made;
      continue;
    }
    if (auto written = write_entry(*reader, target); !written) return written;
  }

  if (auto made = platform::create_dirs(game_dir / "BepInEx" / "plugins"); !made) return made;
  if (!platform::is_file(loader_file(game_dir)))
    return std::unexpected("Install finished but BepInEx.Unity.IL2CPP.dll is missing.");
  return {};
}

Result<BepInExStatus> install_bepinex(const manager::AppHandle& app) {
  if (manager::is_game_running())
    return std::unexpected(
        "QuillMarsh is running. Close the game before installing or updating BepInEx.");
  auto settings = manager::get_settings(app);
  if (!settings) return settings.failure();
  std::filesystem::path game = platform::path_from_text(settings->gamePath);
  if (text::trim_unicode_space(settings->gamePath).empty() ||
      !platform::is_file(game / manager::kGameExeName))
    return std::unexpected("Set a valid QuillMarsh game path first.");

  auto latest = fetch_latest_bepinex_build();
  if (!latest) return latest.failure();

  auto data_dir = manager::resolve_app_data_dir(app);
  if (!data_dir) return data_dir.failure();
  std::filesystem::path cache = *data_dir / "cache";
  if (auto made = platform::create_dirs(cache); !made) return made.failure();
  std::filesystem::path download =
      cache / ("bepinex-il2cpp-win-x64-" + std::to_string(unix_seconds_now()) + ".zip");

  // The loader runs inside the game, so it is only ever taken over https.
  auto saved = http::download_to_file({.url = latest->url,
                                       .user_agent = std::string(services::kBepInExUserAgent),
                                       .headers = {},
                                       .https_only = true},
                                      download);
  if (!saved) {
    switch (saved.error().stage) {
      case http::Error::Stage::kRequest:
        return std::unexpected("Failed to download BepInEx: " + saved.error().text);
      case http::Error::Stage::kFile:
        return std::unexpected(saved.error().text);
      case http::Error::Stage::kBody:
        return std::unexpected("Failed to save download: " + saved.error().text);
    }
  }

  if (auto extracted = extract_bepinex_zip(download, game); !extracted) return extracted.failure();
  (void)platform::remove_file(download);  // a download left behind does no harm
  return get_bepinex_status(app);
}

}  // namespace bepinex
