#include "manager/library.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "common/json.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "listing/catalog_annotation.h"
#include "listing/mod_id.h"
#include "listing/nexus_links.h"
#include "manager/game.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/recovery.h"
#include "manager/registry.h"
#include "platform/platform.h"

namespace manager {
namespace {

// What library.move holds while a move of the library's zips is under way:
// the folders it copies from and to, as absolute canonical paths, and the
// names of the zips it moves (those free in the new folder when it began).
struct LibraryMoveNote {
  std::string from;
  std::string to;
  std::vector<std::string> zips;
};

}  // namespace
}  // namespace manager

template <>
struct json::Record<manager::LibraryMoveNote> {
  static constexpr std::string_view name = "LibraryMoveNote";
  static constexpr auto fields = std::tuple{
      json::required("from", &manager::LibraryMoveNote::from),
      json::required("to", &manager::LibraryMoveNote::to),
      json::defaulted("zips", &manager::LibraryMoveNote::zips),
  };
};

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveNoteName = "library.move";
// A note is two paths and the names of a library's zips: anything much
// larger is not one.
constexpr std::uint64_t kMaxMoveNoteBytes = std::uint64_t{64} << 20;

// One zip of the library folder as the folder lists it.
struct LibraryZip {
  std::string name;  // the file name as text
  std::uint64_t size = 0;
};

// The zips of `dir`, sorted by the names' bytes (std::string compares bytes
// as unsigned, so upper-case ASCII sorts before lower-case).
Result<std::vector<LibraryZip>> library_zips(const fs::path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries) return entries.failure();
  std::vector<LibraryZip> zips;
  for (const platform::DirEntry& e : *entries) {
    std::string name = platform::path_text(e.name);
    if (has_zip_extension(name)) zips.push_back({std::move(name), e.size});
  }
  std::stable_sort(zips.begin(), zips.end(),
                   [](const LibraryZip& a, const LibraryZip& b) { return a.name < b.name; });
  return zips;
}

// Path components for comparisons: kind and exact text.
std::vector<std::pair<paths::ComponentKind, std::string>> components(const fs::path& p) {
  std::string text = platform::path_text(p);
  std::vector<std::pair<paths::ComponentKind, std::string>> out;
  for (const paths::Component& c : paths::split_components(text))
    out.emplace_back(c.kind, std::string(c.text));
  return out;
}

// True when `outer`'s components lead `inner`'s (equal paths included).
bool starts_with(const fs::path& inner, const fs::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool equal_by_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// The folder a move note names, when it is one whose temporary files may go:
// an existing folder named by its absolute canonical path, so that neither
// "..", nor a link on the way (swapped in since the note was written), can
// lead the clean-up anywhere else. The note is read back from disk and is
// not trusted further than that.
std::optional<fs::path> noted_folder(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path dir = platform::path_from_text(text);
  if (!dir.is_absolute() ||
      paths::has_parent_or_absolute_component(platform::path_text(dir.relative_path())))
    return std::nullopt;
  auto canonical = platform::canonical(dir);
  if (!canonical || !equal_by_components(*canonical, dir) || !platform::is_dir(dir))
    return std::nullopt;
  return dir;
}

// The canonical form of an existing folder, as a move note names it; the
// path as given when it has none (the note's reader then leaves it alone).
std::string note_text(const fs::path& dir) {
  auto canonical = platform::canonical(dir);
  return platform::path_text(canonical ? *canonical : dir);
}

}  // namespace

namespace {

// The entries of `zips` in `dir`, as list_mods describes them.
Result<std::vector<ModEntry>> entries_of(const AppHandle& app, const fs::path& dir,
                                         std::vector<LibraryZip> zips, const Registry& registry) {
  std::vector<ModEntry> mods;
  mods.reserve(zips.size());
  for (LibraryZip& zip : zips) {
    ModEntry m;
    std::string_view stem = file_stem(zip.name);
    m.id = mod_slug(stem);
    auto record = std::find_if(
        registry.mods.begin(), registry.mods.end(),
        [&](const InstalledRecord& r) { return r.id == m.id || r.zipFile == zip.name; });
    if (record != registry.mods.end()) {
      m.name = record->name;
      m.installed = true;
      m.installedAt = record->installedAt;
      m.installedPaths = record->installedPaths;
    } else {
      m.name = display_name(stem);
    }
    m.zipPath = platform::path_text(dir / platform::path_from_text(zip.name));
    m.sizeBytes = zip.size;
    m.zipFile = std::move(zip.name);
    mods.push_back(std::move(m));
  }

  // The catalogue annotation reads only the cached catalogue, and a zip's
  // digest at most once (not at all while the digest memo knows it).
  catalog::apply_catalog_to_mods(mods);

  auto links = nexus::load_nexus_links(app);
  if (!links) return links.failure();
  if (!links->links.empty()) {
    for (ModEntry& m : mods) {
      auto link = links->links.find(m.id);
      if (link != links->links.end()) nexus::show_nexus_link(m, &link->second);
    }
  }
  return mods;
}

// The entries of every zip of the library folder `dir`.
Result<std::vector<ModEntry>> list_folder(const AppHandle& app, const fs::path& dir,
                                          const Registry& registry) {
  auto zips = library_zips(dir);
  if (!zips) return zips.failure();
  return entries_of(app, dir, std::move(*zips), registry);
}

}  // namespace

Result<std::vector<ModEntry>> list_mods(const AppHandle& app) {
  auto listed = list_library(app, Recovery::kSkip);
  if (!listed) return listed.failure();
  return std::move(listed->mods);
}

Result<LoadedState> load_state(const AppHandle& app) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  if (auto recovered = recover_interrupted_operation(app); !recovered) return recovered.failure();
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  return LoadedState{std::move(*settings), std::move(*registry)};
}

namespace {

// list_library on loaded settings.
Result<ListedLibrary> list_with_settings(const AppHandle& app, Settings settings, Recovery recovery,
                                         const std::function<Status(const Settings&)>& check) {
  if (recovery == Recovery::kRun) {
    if (auto recovered = recover_interrupted_operation(app); !recovered) return recovered.failure();
  }
  if (check) {
    if (Status checked = check(settings); !checked) return checked.failure();
  }
  auto dir = get_library_path(app, settings);
  if (!dir) return dir.failure();
  if (auto made = platform::create_dirs(*dir); !made) return made.failure();
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  auto mods = list_folder(app, *dir, *registry);
  if (!mods) return mods.failure();
  return ListedLibrary{{std::move(settings), std::move(*registry)}, std::move(*mods)};
}

}  // namespace

Result<ListedLibrary> list_library(const AppHandle& app, Recovery recovery,
                                   const std::function<Status(const Settings&)>& check) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  return list_with_settings(app, std::move(*settings), recovery, check);
}

Result<ListedLibrary> list_library(const AppHandle& app, Settings settings, Recovery recovery) {
  return list_with_settings(app, std::move(settings), recovery, {});
}

Result<std::vector<ModEntry>> list_mods(const AppHandle& app, const LoadedState& state) {
  auto dir = get_library_path(app, state.settings);
  if (!dir) return dir.failure();
  if (auto made = platform::create_dirs(*dir); !made) return made.failure();
  return list_folder(app, *dir, state.registry);
}

Result<std::optional<ModEntry>> library_entry(const AppHandle& app, const LoadedState& state,
                                              std::string_view zip_file) {
  auto dir = get_library_path(app, state.settings);
  if (!dir) return dir.failure();
  if (!has_zip_extension(zip_file)) return std::optional<ModEntry>{};
  auto found = platform::stat_beneath(*dir, platform::path_from_text(zip_file));
  if (!found) return found.failure();
  if (found->kind == platform::EntryKind::kMissing) return std::optional<ModEntry>{};
  std::vector<LibraryZip> one{{std::string(zip_file), found->size}};
  auto entries = entries_of(app, *dir, std::move(one), state.registry);
  if (!entries) return entries.failure();
  return std::optional<ModEntry>(std::move(entries->front()));
}

std::optional<ModEntry> find_mod_by_id(std::vector<ModEntry> mods, std::string_view id) {
  for (ModEntry& m : mods)
    if (m.id == id) return std::move(m);
  return std::nullopt;
}

std::optional<ModEntry> find_mod_by_zip_file(std::vector<ModEntry> mods,
                                             std::string_view zip_file) {
  for (ModEntry& m : mods)
    if (m.zipFile == zip_file) return std::move(m);
  return std::nullopt;
}

Result<ModEntry> import_mod(const AppHandle& app, std::string_view path_text) {
  fs::path source = platform::path_from_text(path_text);
  if (!platform::is_file(source)) return std::unexpected("Selected path is not a file");
  std::string file_name = source.filename().native();
  if (!has_zip_extension(file_name)) return std::unexpected("Only .zip mod archives are supported");
  if (!text::is_valid_utf8(file_name)) return std::unexpected("Invalid file name");

  auto dir = get_library_path(app);
  if (!dir) return dir.failure();
  if (auto made = platform::create_dirs(*dir); !made) return made.failure();
  fs::path dest = *dir / source.filename();
  if (platform::exists(dest))
    return std::unexpected("A mod named '" + file_name + "' is already in the library");

  // Two zips under one id would make every command act on the first only.
  auto zips = library_zips(*dir);
  if (!zips) return zips.failure();
  std::string id = mod_slug(file_stem(file_name));
  for (const LibraryZip& zip : *zips)
    if (mod_slug(file_stem(zip.name)) == id)
      return std::unexpected("A mod with the id '" + id + "' is already in the library: '" +
                             zip.name + "'");

  if (auto copied = platform::copy_file_durable(source, dest, false); !copied)
    return std::unexpected("Failed to copy zip: " + copied.error());
  // A listing that fails now (a damaged registry or links file) is the
  // answer; the copy stays in the library.
  auto mods = list_mods(app);
  if (!mods) return mods.failure();
  auto entry = find_mod_by_zip_file(std::move(*mods), file_name);
  if (!entry) return std::unexpected("Imported mod not found after copy");
  return std::move(*entry);
}

Status remove_mod(const AppHandle& app, std::string_view id) {
  // A mod that is not installed may leave the library while the game runs.
  const bool game_running = is_game_running();
  auto listed = list_library(app, game_running ? Recovery::kSkip : Recovery::kRun);
  if (!listed) return listed.failure();
  auto entry = find_mod_by_id(std::move(listed->mods), id);
  if (!entry) return std::unexpected("Mod '" + std::string(id) + "' not found");
  if (entry->installed) {
    // Asked again right before the uninstall: the listing can hash for long.
    if (game_running || is_game_running()) return std::unexpected(std::string(kGameRunningText));
    if (auto done = uninstall_from_state(app, id, listed->state); !done) return done.failure();
  }
  if (auto removed = platform::remove_file(platform::path_from_text(entry->zipPath)); !removed)
    return std::unexpected("Failed to delete zip: " + removed.error());
  (void)nexus::remove_nexus_link(app, id);  // a stale link is harmless; never reported
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto ca = platform::canonical(a);
  auto cb = platform::canonical(b);
  if (ca && cb) return equal_by_components(*ca, *cb);
  return equal_by_components(a, b);
}

namespace {

// Whether `name`, read back from a move note, is one a move takes: the name
// of a zip in the folder itself.
bool is_zip_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         has_zip_extension(name);
}

Status put_back_failure(const fs::path& zip, const fs::path& from, const std::string& error) {
  return std::unexpected("Failed to put '" + platform::path_text(zip) + "' back into '" +
                         platform::path_text(from) +
                         "' after an interrupted library move: " + error);
}

// Puts one zip of a move cut short back into the folder it came from. Its
// copy in `to` goes back while `from` holds nothing of that name, and goes
// while `from` holds the same bytes (the move ended before it removed the
// original). Anything else is left as it is: what `to` holds under that
// name is the move's only while it is a regular file, and a file of other
// bytes in `from` is the player's.
Status put_back(const fs::path& from, const fs::path& to, const fs::path& name) {
  const fs::path moved = to / name;
  const fs::path original = from / name;
  auto there = platform::stat_beneath(to, name);
  if (!there) return put_back_failure(moved, from, there.error());
  if (there->kind != platform::EntryKind::kFile) return {};
  auto here = platform::stat_beneath(from, name);
  if (!here) return put_back_failure(moved, from, here.error());
  if (here->kind == platform::EntryKind::kMissing) {
    if (auto copied = platform::copy_file_durable(moved, original, false); !copied) {
      if (platform::exists_no_follow(original)) return {};  // taken meanwhile: both stay
      return put_back_failure(moved, from, copied.error());
    }
    test_crash_point();
  } else {
    // One file seen under both names (the two folders one folder mounted
    // twice, or a hard link) is no second copy: it stays.
    auto same = platform::same_content_beneath(from, name, to, name);
    auto a = platform::file_identity(original);
    auto b = platform::file_identity(moved);
    if (!same || !*same || !a || !b || (a->device == b->device && a->inode == b->inode)) return {};
  }
  if (auto removed = platform::remove_file(moved); !removed)
    return put_back_failure(moved, from, removed.error());
  test_crash_point();
  return {};
}

// Takes back a move that `note` names and that ended before the settings
// named its new folder: each of its zips goes back into the folder it came
// from (put_back). A move whose settings were saved had moved every zip:
// they stay.
Status take_back(const AppHandle& app, const fs::path& from, const fs::path& to,
                 const std::vector<std::string>& zips) {
  std::vector<fs::path> names;
  for (const std::string& zip : zips)
    if (is_zip_name(zip)) names.push_back(platform::path_from_text(zip));
  if (names.empty()) return {};
  auto library = get_library_path(app);
  if (!library) return library.failure();
  if (same_path(*library, to)) return {};
  for (const fs::path& name : names)
    if (auto back = put_back(from, to, name); !back) return back;
  return {};
}

}  // namespace

Status take_back_interrupted_library_move(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  const fs::path name = platform::path_from_text(kMoveNoteName);
  auto st = platform::stat_beneath(*data, name);
  if (!st) return st.failure();
  if (st->kind == platform::EntryKind::kMissing) return {};
  if (st->kind != platform::EntryKind::kFile) return std::unexpected(not_ours_text(*data / name));
  // A note that cannot be read as one names no folder: it only goes.
  if (auto text = platform::read_file_beneath(*data, name, kMaxMoveNoteBytes)) {
    if (auto note = json::read_text<LibraryMoveNote>(*text)) {
      std::optional<fs::path> from = noted_folder(note->from);
      std::optional<fs::path> to = noted_folder(note->to);
      for (const std::optional<fs::path>& dir : {from, to})
        if (dir) (void)platform::remove_stale_temp_files(*dir);
      // Kept when a zip cannot go back: the next start tries again.
      if (from && to && !equal_by_components(*from, *to))
        if (auto back = take_back(app, *from, *to, note->zips); !back) return back;
    }
  }
  (void)platform::remove_beneath(*data, name);
  return {};
}

namespace {

// Moves each of `entries` (zips of `current` whose names are free in
// `target`) as set_library_path describes.
Status move_zips(const fs::path& current, const fs::path& target,
                 const std::vector<platform::DirEntry>& entries) {
  for (const platform::DirEntry& e : entries) {
    fs::path from = current / e.name;
    fs::path to = target / e.name;
    if (platform::exists(to)) continue;  // taken meanwhile
    if (auto copied = platform::copy_file_durable(from, to, false); !copied) {
      if (platform::exists_no_follow(to)) continue;  // taken meanwhile: keep the original
      return std::unexpected("Failed to copy " + platform::path_text(from) + ": " + copied.error());
    }
    test_crash_point();
    if (auto removed = platform::remove_file(from); !removed)
      return std::unexpected("Failed to remove " + platform::path_text(from) + ": " +
                             removed.error());
    test_crash_point();
  }
  return {};
}

}  // namespace

Result<Settings> set_library_path(const AppHandle& app, std::string_view path, bool move_files) {
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  auto default_dir = default_library_dir(app);
  if (!default_dir) return default_dir.failure();
  std::string_view stored = text::trim_unicode_space(settings->libraryPath);
  fs::path current = stored.empty() ? *default_dir : platform::path_from_text(stored);
  std::string_view wanted = text::trim_unicode_space(path);
  fs::path target = wanted.empty() ? *default_dir : platform::path_from_text(wanted);
  // A relative folder would name another place whenever the program starts
  // from another folder: the library would seem empty.
  if (!target.is_absolute())
    return std::unexpected("The library folder must be a full path; '" + std::string(wanted) +
                           "' is not one.");

  if (auto made = platform::create_dirs(target); !made)
    return std::unexpected("Could not create library folder: " + made.error());

  auto current_canonical = platform::canonical(current);
  auto target_canonical = platform::canonical(target);
  if (current_canonical && target_canonical &&
      !equal_by_components(*current_canonical, *target_canonical) &&
      (starts_with(*current_canonical, *target_canonical) ||
       starts_with(*target_canonical, *current_canonical)))
    return std::unexpected(
        "The new library folder cannot be inside the current one, or the other way around.");

  std::optional<fs::path> noted;  // the data folder, while library.move notes this move
  if (move_files && platform::exists(current) && !same_path(current, target)) {
    // An earlier move cut short is taken back first, so that the zips it
    // moved are in their old folder again before this one looks there.
    auto data = resolve_app_data_dir(app);
    if (!data) return data.failure();
    if (auto made = platform::create_dirs(*data); !made) return made.failure();
    if (auto earlier = take_back_interrupted_library_move(app); !earlier) return earlier.failure();

    auto entries = platform::list_dir(current);
    if (!entries) return entries.failure();
    std::erase_if(*entries, [&](const platform::DirEntry& e) {
      // A name already taken in the new folder keeps both files as they are.
      return !has_zip_extension(platform::path_text(e.name)) || platform::exists(target / e.name);
    });
    // Every zip is looked at before the first one moves, so a pipe or a
    // device that only looks like a zip, or a name the note could not give
    // back, stops the move while nothing has changed yet.
    std::vector<std::string> names;
    for (const platform::DirEntry& e : *entries) {
      fs::path from = current / e.name;
      names.push_back(platform::path_text(e.name));
      if (platform::path_from_text(names.back()) != e.name)
        return std::unexpected("Failed to copy " + platform::path_text(from) +
                               ": Invalid file name");
      if (auto readable = platform::InputFile::open(from); !readable)
        return std::unexpected("Failed to copy " + platform::path_text(from) + ": " +
                               readable.error());
    }
    if (!entries->empty()) {
      // A move cut short (the process killed, the machine stopped) has
      // moved some zips into a folder the settings do not name yet: the
      // note tells the next start which zips to put back, and from where.
      // It goes only once the settings name the new folder.
      std::string text =
          json::write(LibraryMoveNote{note_text(current), note_text(target), std::move(names)},
                      json::Style::Compact);
      if (text.size() > kMaxMoveNoteBytes)
        return std::unexpected(
            platform::io_error_text(std::make_error_code(std::errc::file_too_large)));
      if (auto written =
              platform::write_file_atomic(*data / platform::path_from_text(kMoveNoteName), text);
          !written)
        return written.failure();
      noted = *data;
      // A move that fails is answered as it stands (its zips where they
      // are); only one cut short is taken back.
      if (Status moved = move_zips(current, target, *entries); !moved) {
        (void)platform::remove_beneath(*data, platform::path_from_text(kMoveNoteName));
        return moved.failure();
      }
    }
  }

  settings->libraryPath = same_path(target, *default_dir) ? std::string() : std::string(wanted);
  auto saved = save_settings(app, std::move(*settings));
  if (noted) {
    if (saved) test_crash_point();
    (void)platform::remove_beneath(*noted, platform::path_from_text(kMoveNoteName));
  }
  return saved;
}

}  // namespace manager
