#include "bepinex/bepinex_install.h"

#include <array>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/path_components.h"
#include "common/services.h"
#include "common/utf8.h"
#include "http/http.h"
#include "manager/game.h"
#include "manager/journal.h"
#include "manager/recovery.h"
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

// Below the game folder, as the *_beneath functions take it.
std::filesystem::path beneath(const std::vector<std::string_view>& parts, std::size_t count) {
  std::filesystem::path out;
  for (std::size_t i = 0; i < count; ++i) out /= platform::path_from_text(parts[i]);
  return out;
}

// One extraction of the loader into the game folder. Every change is noted
// in the operation journal before it is made, so that a failure, or a crash
// and the next start, puts the game folder back as it was. Nothing is
// followed through a link below the game folder, and an existing file is
// replaced by a new one renamed over its name, its old bytes kept in the
// trash until the install is committed.
class LoaderWrite {
 public:
  explicit LoaderWrite(manager::OperationJournal& journal) : journal_(journal) {}

  // Makes the first `count` folders of `parts` that are missing.
  Status make_dirs(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) rel += '/';
      rel += parts[i];
      if (dirs_.contains(rel)) continue;
      auto st = platform::stat_beneath(game(), beneath(parts, i + 1));
      if (!st) return st.failure();
      switch (st->kind) {
        case platform::EntryKind::kDir:
          break;
        case platform::EntryKind::kMissing:
          if (auto noted = journal_.note({"mkdir", "game", rel, "", ""}); !noted) return noted;
          if (auto made = platform::make_dir_beneath(game(), beneath(parts, i + 1)); !made)
            return made;
          break;
        case platform::EntryKind::kLink:
          return std::unexpected(manager::game_link_refusal(rel, "the loader is"));
        default:  // a file where a folder should be
          return std::unexpected(
              platform::io_error_text(std::make_error_code(std::errc::not_a_directory)));
      }
      dirs_.insert(rel);
      synced_.insert(parent_of(rel));
    }
    return {};
  }

  // Writes the data of entry `index` as the file at `parts`; `sum` is what
  // it holds (manager::content_sum).
  Status write_file(zip::EntryReader& reader, std::size_t index,
                    const std::vector<std::string_view>& parts, const std::string& sum) {
    if (auto made = make_dirs(parts, parts.size() - 1); !made) return made;
    const std::string rel = join(parts);
    const std::filesystem::path target = beneath(parts, parts.size());
    auto st = platform::stat_beneath(game(), target);
    if (!st) return st.failure();
    switch (st->kind) {
      case platform::EntryKind::kMissing:
        if (auto noted = journal_.note(
                {.op = "create", .root = "game", .path = rel, .sum = sum, .entry = index});
            !noted)
          return noted;
        if (auto written = copy_data(reader, target, std::nullopt); !written) return written;
        break;
      case platform::EntryKind::kFile: {
        // The new bytes go beside the file first: a full disk fails before
        // the file changes, and other links to it keep the old bytes. The
        // new file keeps the old one's permission bits.
        const std::filesystem::path temp =
            target.parent_path() / platform::temp_file_name(target.filename().native());
        const std::string temp_rel = platform::path_text(temp);
        if (auto noted = journal_.note(
                {.op = "create", .root = "game", .path = temp_rel, .sum = sum, .entry = index});
            !noted)
          return noted;
        if (auto written = copy_data(reader, temp, st->mode); !written) return written;
        auto trash = journal_.trash_name("game");
        if (!trash) return trash.failure();
        if (auto noted = journal_.note({"move", "game", rel, "game", *trash}); !noted) return noted;
        if (auto moved =
                platform::rename_beneath(game(), target, game(), platform::path_from_text(*trash));
            !moved)
          return moved;
        // What it moves is noted: a file put at `rel` since is not taken
        // back for it.
        if (auto noted = journal_.note({.op = "move",
                                        .root = "game",
                                        .path = temp_rel,
                                        .to_root = "game",
                                        .to_path = rel,
                                        .sum = sum,
                                        .entry = index});
            !noted)
          return noted;
        if (auto moved = platform::rename_beneath(game(), temp, game(), target); !moved)
          return moved;
        break;
      }
      case platform::EntryKind::kDir:
        return std::unexpected(
            platform::io_error_text(std::make_error_code(std::errc::is_a_directory)));
      case platform::EntryKind::kLink:
        return std::unexpected(manager::game_link_refusal(rel, "the loader is"));
      default:
        return std::unexpected(std::string(platform::kNotRegularFileText));
    }
    synced_.insert(parent_of(rel));
    return {};
  }

  // Makes the new names lasting, then marks the install as done: from the
  // commit line on, a crash keeps the new loader rather than undoing it.
  Status commit() {
    for (const std::string& dir : synced_)
      if (auto synced = platform::sync_dir_entries(game() / platform::path_from_text(dir)); !synced)
        return synced;
    return journal_.note({"commit", "", "", "", ""}, true);
  }

 private:
  const std::filesystem::path& game() const { return journal_.game(); }

  static std::string parent_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? "." : rel.substr(0, slash);
  }

  // The entry's data into a new file, given the permission bits `mode` when
  // set, flushed, so that the commit never names a file that a power cut
  // could still cut short.
  Status copy_data(zip::EntryReader& reader, const std::filesystem::path& relative,
                   std::optional<std::uint32_t> mode) {
    auto out = platform::OutputFile::create_beneath(game(), relative);
    if (!out) return out.failure();
    if (mode)
      if (auto set = out->set_mode(*mode); !set) return set;
    std::vector<char> buf(1 << 16);
    while (true) {
      auto got = reader.read(buf.data(), buf.size());
      if (!got) return got.failure();
      if (*got == 0) break;
      if (auto written = out->write(buf.data(), *got); !written) return written;
    }
    if (auto synced = out->sync(); !synced) return synced;
    return out->close();
  }

  manager::OperationJournal& journal_;
  std::unordered_set<std::string> dirs_;    // folders known to exist
  std::unordered_set<std::string> synced_;  // folders whose names changed
};

// extract_bepinex_zip's work, noted in `journal`; the caller rolls back on
// an error.
Status extract_noted(const std::filesystem::path& zip_path, manager::OperationJournal& journal) {
  auto file = platform::InputFile::open(zip_path);
  if (!file) return std::unexpected("Failed to open download: " + file.error());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return std::unexpected("Invalid BepInEx zip: " + archive.error());

  platform::BeneathFolderCache folders;
  LoaderWrite write(journal);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i);
    if (!reader) return reader.failure();
    std::string name = archive->entry(i).name;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (name.find("..") != std::string::npos) continue;
    auto parts = normal_components(name);
    if (!parts || is_skipped_entry(name)) continue;
    if (archive->entry(i).is_dir || name.ends_with('/')) {
      if (auto made = write.make_dirs(*parts, parts->size()); !made) return made;
      continue;
    }
    const zip::Entry& entry = archive->entry(i);
    if (auto written = write.write_file(*reader, i, *parts,
                                        manager::content_sum(entry.uncompressed_size, entry.crc32));
        !written)
      return written;
  }

  if (auto made = write.make_dirs({"BepInEx", "plugins"}, 2); !made) return made;
  // The loader file's path below the game folder.
  auto loader = platform::stat_beneath(journal.game(), loader_file({}));
  if (!loader || loader->kind != platform::EntryKind::kFile)
    return std::unexpected("Install finished but BepInEx.Unity.IL2CPP.dll is missing.");
  return write.commit();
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

Status extract_bepinex_zip(const manager::AppHandle& app, const std::filesystem::path& zip_path,
                           const std::filesystem::path& game_dir) {
  // An operation a crash interrupted is put back before this one begins.
  if (auto recovered = manager::recover_interrupted_operation(app); !recovered) return recovered;
  auto journal = manager::OperationJournal::begin(app, "loader", "", game_dir, zip_path);
  if (!journal) return journal.failure();
  if (auto done = extract_noted(zip_path, *journal); !done)
    return std::unexpected(manager::with_roll_back(done.error(), journal->roll_back()));
  journal->finish();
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
  const std::string name = "bepinex-il2cpp-win-x64-" + std::to_string(unix_seconds_now()) + ".zip";
  std::filesystem::path download = cache / name;
  // The bytes go to a temporary name (which the start-up's clean-up knows)
  // until they are complete: a download cut off, by a crash too, never sits
  // in the folder under a name that looks finished.
  std::filesystem::path partial = cache / platform::temp_file_name(name);

  // The loader runs inside the game, so it is only ever taken over https.
  auto saved = http::download_to_file({.url = latest->url,
                                       .user_agent = std::string(services::kBepInExUserAgent),
                                       .headers = {},
                                       .https_only = true},
                                      partial);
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
  // Flushed first, so that a power cut cannot leave the name on fewer bytes.
  Status named = platform::flush_beneath(cache, partial.filename());
  if (named) named = platform::rename_path(partial, download);
  if (!named) {
    (void)platform::remove_file(partial);
    return named.failure();
  }

  if (auto extracted = extract_bepinex_zip(app, download, game); !extracted)
    return extracted.failure();
  (void)platform::remove_file(download);  // a download left behind does no harm
  return get_bepinex_status(app);
}

}  // namespace bepinex
