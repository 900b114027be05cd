#include "manager/journal.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "common/rfc3339.h"
#include "common/utf8.h"
#include "manager/game.h"
#include "manager/game_files.h"
#include "manager/install.h"
#include "manager/registry.h"
#include "manager/settings.h"
#include "zip/zip_reader.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalName = "operation.journal";
constexpr std::string_view kLockName = "operation.lock";
// Where deleted files wait for the registry commit: a fresh folder of each
// operation's own, in each root (in the game folder, its marker).
constexpr std::string_view kDataTrash = "journal-trash-";
// No line this program writes comes near it: two paths and a few words.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool is_kind(const fs::path& dir, const fs::path& relative, platform::EntryKind kind) {
  auto st = platform::stat_beneath(dir, relative);
  return st && st->kind == kind;
}

// The size a content_sum names; none when the text is not one.
std::optional<std::uint64_t> sum_size(std::string_view sum) {
  std::uint64_t size = 0;
  auto [end, error] = std::from_chars(sum.data(), sum.data() + sum.size(), size);
  if (error != std::errc() || end == sum.data() || end == sum.data() + sum.size() || *end != ':')
    return std::nullopt;
  return size;
}

// An undo that finds someone else's file where the change's own must go
// back stops the roll-back with this, after the file's path.
constexpr std::string_view kNotOursText =
    "it holds neither the original nor what the change wrote; move it out of the way so that "
    "the original can go back";

// What undoing the steps of one journal goes by, besides the steps.
struct UndoPlace {
  const fs::path& game;
  const fs::path& data;
  // For a journal another process left: the game folder's files are judged
  // by their steps' sums. The operation's own roll-back knows what it
  // wrote, even an entry that failed its checksum.
  bool check_content;
  fs::path zip = {};  // the zip whose entries the operation wrote, if noted
  std::optional<zip::Archive> archive = {};
  bool zip_read = false;
  // For each path in the game folder, the steps that wrote bytes there
  // (with their sums): what any of them wrote is the change's own, such as
  // each copy of a file a zip names twice.
  std::unordered_map<std::string, std::vector<const JournalStep*>> wrote = {};

  const fs::path& folder(std::string_view root) const { return root == "game" ? game : data; }
  // Whether the file a step wrote at `root` is judged by its sum (steps
  // noted without one come from journals that noted none).
  bool checks(std::string_view root, const JournalStep& s) const {
    return check_content && root == "game" && !s.sum.empty();
  }
  // The operation's zip, read at the first need; none when it cannot be.
  const zip::Archive* operation_zip() {
    if (!zip_read && zip.is_absolute())
      if (auto file = platform::InputFile::open(zip))
        if (auto opened = zip::Archive::open(std::move(*file))) archive.emplace(std::move(*opened));
    zip_read = true;
    return archive ? &*archive : nullptr;
  }
};

// The key under which UndoPlace::wrote keeps a path.
std::string path_key(const fs::path& relative) { return relative.generic_string(); }

// Notes in `at` which steps wrote bytes at which game folder path.
void note_writes(UndoPlace& at, const std::vector<JournalStep>& steps) {
  for (const JournalStep& s : steps) {
    if (s.sum.empty()) continue;
    if ((s.op == "create" || s.op == "overwrite" || s.op == "restore") && s.root == "game")
      at.wrote[path_key(rel_path(s.path))].push_back(&s);
    else if (s.op == "move" && s.to_root == "game")
      at.wrote[path_key(rel_path(s.to_path))].push_back(&s);
  }
}

// Gives the next bytes of what a step wrote, up to `len`; 0 at the end.
using ReadBytes = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

// Whether the regular file at `relative` below `dir` holds exactly the
// first bytes `read` gives, compared a block at a time.
bool begins_as(const fs::path& dir, const fs::path& relative, const ReadBytes& read) {
  auto file = platform::InputFile::open_beneath(dir, relative);
  if (!file) return false;
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<char> held(kBlock), wrote(kBlock);
  for (std::uint64_t offset = 0; offset < file->size();) {
    auto n =
        file->read_at(offset, held.data(), std::min<std::uint64_t>(kBlock, file->size() - offset));
    if (!n || *n == 0) return false;
    for (std::size_t got = 0; got < *n;) {
      auto m = read(wrote.data() + got, *n - got);
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (!std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(*n), wrote.begin()))
      return false;
    offset += *n;
  }
  return true;
}

// Where the bytes step `s` wrote can be read again: the entry of the
// operation's zip or the saved copy, each only while it still holds what
// the step's sum names. None when neither is noted or can be read.
std::optional<ReadBytes> written_bytes(UndoPlace& at, const JournalStep& s) {
  if (s.entry) {
    const zip::Archive* archive = at.operation_zip();
    if (!archive || *s.entry >= archive->size()) return std::nullopt;
    const zip::Entry& entry = archive->entry(*s.entry);
    if (content_sum(entry.uncompressed_size, entry.crc32) != s.sum) return std::nullopt;
    auto reader = archive->open_entry(*s.entry);
    if (!reader) return std::nullopt;
    auto held = std::make_shared<zip::EntryReader>(std::move(*reader));
    return [held](char* buf, std::size_t len) { return held->read(buf, len); };
  }
  if (s.from.empty() || !safe_components(s.from)) return std::nullopt;
  const fs::path copy = rel_path(s.from);
  auto copy_sum = file_content_sum(at.data, copy);
  auto file = platform::InputFile::open_beneath(at.data, copy);
  if (!copy_sum || *copy_sum != s.sum || !file) return std::nullopt;
  auto held = std::make_shared<platform::InputFile>(std::move(*file));
  return [held, offset = std::uint64_t{0}](char* buf, std::size_t len) mutable {
    auto n = held->read_at(offset, buf, len);
    if (n) offset += *n;
    return n;
  };
}

// Whether the regular file at `relative`, of `size` bytes, holds what step
// `s` wrote there: all of those bytes or a true beginning of them (a write
// cut short), compared byte for byte with where they came from; where that
// cannot be read, only the whole, by its sum.
bool holds_bytes_of(UndoPlace& at, const JournalStep& s, const fs::path& dir,
                    const fs::path& relative, std::uint64_t size) {
  auto whole = sum_size(s.sum);
  if (!whole || size > *whole) return false;
  if (auto source = written_bytes(at, s)) return begins_as(dir, relative, *source);
  if (size < *whole) return false;
  auto now = file_content_sum(dir, relative);
  return now && *now == s.sum;
}

// Whether the regular file at `relative` below `dir` (the game folder) is
// still the change's own: what step `s`, or any other step of the change at
// that path, wrote there (holds_bytes_of), or nothing (an empty file, what a
// power cut leaves). Anything else, or a file that cannot be read, is
// someone else's.
bool holds_own_bytes(UndoPlace& at, const JournalStep& s, const fs::path& dir,
                     const fs::path& relative) {
  auto st = platform::stat_beneath(dir, relative);
  if (!st || st->kind != platform::EntryKind::kFile) return false;
  if (st->size == 0) return true;
  if (holds_bytes_of(at, s, dir, relative, st->size)) return true;
  auto others = at.wrote.find(path_key(relative));
  if (others == at.wrote.end()) return false;
  return std::any_of(others->second.begin(), others->second.end(), [&](const JournalStep* w) {
    return w != &s && holds_bytes_of(at, *w, dir, relative, st->size);
  });
}

// A trash folder that this program made: its name, and nothing below it.
bool is_trash_folder(const JournalStep& s) {
  std::string_view prefix = s.root == "game" ? kOperationMarkerPrefix : kDataTrash;
  return s.op == "mkdir" && s.path.size() > prefix.size() && s.path.starts_with(prefix) &&
         s.path.find('/') == std::string::npos;
}

// What failed while putting `relative` back: the full path and the error.
Status undo_failed(const fs::path& dir, std::string_view relative, const std::string& error) {
  return std::unexpected("'" + platform::path_text(dir / rel_path(relative)) + "': " + error);
}

// Makes the missing folders above `relative`, from the top.
Status make_parents(const fs::path& dir, const fs::path& relative) {
  fs::path sofar;
  for (const fs::path& part : relative.parent_path()) {
    sofar /= part;
    if (auto made = platform::make_dir_beneath(dir, sofar); !made) return made;
  }
  return {};
}

// Removes what a write killed half-way left beside `relative` (its
// temporary files); at the top of `dir` the folder is `dir` itself.
void remove_stale_temp_files_beside(const fs::path& dir, const fs::path& relative) {
  const fs::path folder = relative.parent_path();
  if (folder.empty() ? platform::is_dir(dir) : is_kind(dir, folder, platform::EntryKind::kDir))
    platform::remove_stale_temp_files(dir / folder);
}

// Removes the empty folders of the tree at `relative`, the top one too; a
// folder that still holds something stays, which is no fault.
void remove_empty_folders(const fs::path& dir, const fs::path& relative) {
  if (!is_kind(dir, relative, platform::EntryKind::kDir)) return;
  if (auto entries = platform::list_dir(dir / relative)) {
    for (const platform::DirEntry& e : *entries)
      if (e.is_dir) remove_empty_folders(dir, relative / e.name);
  }
  (void)platform::remove_empty_dir_beneath(dir, relative);
}

// Removes the empty operation marker folders at the top of `game`: with no
// journal left, none belongs to an operation under way.
void remove_empty_markers(const fs::path& game) {
  auto entries = platform::list_dir(game);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const std::string name = platform::path_text(e.name);
    if (e.is_dir && is_marker_name(name))
      (void)platform::remove_empty_dir_beneath(game, rel_path(name));
  }
}

// Each kind of step's undo. Running one twice does no harm, so a step
// undone just before a crash may be undone again. An error means the step
// is not undone and the roll-back stops there. In the game folder, a path
// is touched only while it holds the change's own bytes (holds_own_bytes).

// A folder made: it goes once empty. A copy killed half-way leaves its
// temporary file here; a folder that holds something else now stays: no
// harm, nothing lost.
Status undo_mkdir(UndoPlace& at, const JournalStep& s) {
  const fs::path& root = at.folder(s.root);
  if (is_kind(root, rel_path(s.path), platform::EntryKind::kDir))
    platform::remove_stale_temp_files(root / rel_path(s.path));
  (void)platform::remove_empty_dir_beneath(root, rel_path(s.path));
  return {};
}

// A file made: it goes while it is the change's own; a file with other
// bytes was put there by someone else and stays.
Status undo_create(UndoPlace& at, const JournalStep& s) {
  const fs::path& root = at.folder(s.root);
  auto kind = kind_at(root, s.path);
  if (!kind) return undo_failed(root, s.path, kind.error());
  if (*kind == platform::EntryKind::kFile &&
      (!at.checks(s.root, s) || holds_own_bytes(at, s, root, rel_path(s.path))))
    if (auto gone = platform::remove_beneath(root, rel_path(s.path)); !gone)
      return undo_failed(root, s.path, gone.error());
  return {};
}

// A rename: renamed back, once nothing stands at its old place. Where the
// step noted what it moved (to a place in the game folder outside the
// trash), what stands at the new place now is renamed back only while it is that; a
// file put there since is someone else's and stays, and the change's own
// is gone.
Status undo_move(UndoPlace& at, const JournalStep& s) {
  const fs::path& root = at.folder(s.root);
  const fs::path& to_root = at.folder(s.to_root);
  auto to = kind_at(to_root, s.to_path);
  if (!to) return undo_failed(to_root, s.to_path, to.error());
  if (*to == platform::EntryKind::kMissing) return {};  // never moved
  if (at.checks(s.to_root, s) && !holds_own_bytes(at, s, to_root, rel_path(s.to_path))) return {};
  auto from = kind_at(root, s.path);
  if (!from) return undo_failed(root, s.path, from.error());
  if (*from != platform::EntryKind::kMissing)
    return undo_failed(root, s.path, std::string(kNotOursText));
  Status back = make_parents(root, rel_path(s.path));
  if (back) back = platform::rename_beneath(to_root, rel_path(s.to_path), root, rel_path(s.path));
  if (!back) return undo_failed(root, s.path, back.error());
  return {};
}

// A file replaced: its saved copy goes back through a temporary file
// beside it, in the place of the change's own bytes (or of nothing); the
// copy itself goes (with its own step) only once this read back. Someone
// else's file there is not written over: the roll-back stops, keeping the
// original's copy, until it is moved away.
Status undo_overwrite(UndoPlace& at, const JournalStep& s) {
  using platform::EntryKind;
  const fs::path& root = at.folder(s.root);
  const fs::path& to_root = at.folder(s.to_root);
  auto copy = kind_at(to_root, s.to_path);
  if (!copy) return undo_failed(to_root, s.to_path, copy.error());
  if (*copy != EntryKind::kFile)
    return undo_failed(to_root, s.to_path,
                       platform::io_error_text(std::make_error_code(std::errc::io_error)));
  auto target = kind_at(root, s.path);
  if (!target) return undo_failed(root, s.path, target.error());
  if (*target == EntryKind::kLink || *target == EntryKind::kDir || *target == EntryKind::kOther)
    return undo_failed(root, s.path,
                       platform::io_error_text(std::make_error_code(std::errc::file_exists)));
  const fs::path target_rel = rel_path(s.path);
  // A write killed half-way (the install's, or an earlier roll-back's)
  // leaves its temporary file beside the target, also at the top of the
  // game folder.
  remove_stale_temp_files_beside(root, target_rel);
  // Never replaced (the write failed before its rename): nothing to copy,
  // which matters on a full disk.
  if (*target == EntryKind::kFile) {
    auto same = platform::same_content_beneath(to_root, rel_path(s.to_path), root, target_rel);
    if (same && *same) return {};
    if (at.checks(s.root, s) && !holds_own_bytes(at, s, root, target_rel))
      return undo_failed(root, s.path, std::string(kNotOursText));
  }
  Status back = make_parents(root, target_rel);
  if (back)
    back =
        platform::copy_file_beneath(to_root, rel_path(s.to_path), root, target_rel,
                                    platform::temp_file_name(target_rel.filename().string()), true);
  if (back) back = platform::flush_beneath(root, target_rel.parent_path());
  if (back) {
    auto same = platform::same_content_beneath(to_root, rel_path(s.to_path), root, target_rel);
    if (!same)
      back = same.failure();
    else if (!*same)
      back = std::unexpected(platform::io_error_text(std::make_error_code(std::errc::io_error)));
  }
  if (!back) return undo_failed(root, s.path, back.error());
  return {};
}

// A saved original put back: it goes while it is the change's own, and so
// does its temporary file (a name with this program's mark, which no one
// else makes).
Status undo_restore(UndoPlace& at, const JournalStep& s) {
  const fs::path& root = at.folder(s.root);
  const fs::path path = rel_path(s.path);
  const fs::path temp = path.parent_path() / rel_path(s.to_path);
  for (const fs::path& p : {temp, path}) {
    if (!is_kind(root, p, platform::EntryKind::kFile)) continue;
    if (p == path && at.checks(s.root, s) && !holds_own_bytes(at, s, root, p)) continue;
    if (auto gone = platform::remove_beneath(root, p); !gone)
      return undo_failed(root, platform::path_text(p), gone.error());
  }
  return {};
}

// A folder removed: made again, unless something else now stands there
// (what it held must go back into it).
Status undo_rmdir(UndoPlace& at, const JournalStep& s) {
  const fs::path& root = at.folder(s.root);
  auto kind = kind_at(root, s.path);
  if (!kind) return undo_failed(root, s.path, kind.error());
  if (*kind != platform::EntryKind::kMissing && *kind != platform::EntryKind::kDir)
    return undo_failed(root, s.path, std::string(kNotOursText));
  Status back = make_parents(root, rel_path(s.path));
  if (back) back = platform::make_dir_beneath(root, rel_path(s.path));
  if (!back) return undo_failed(root, s.path, back.error());
  return {};
}

// Puts back one step (drop, tidy and commit changed nothing yet).
Status undo(UndoPlace& at, const JournalStep& s) {
  static constexpr std::pair<std::string_view, Status (*)(UndoPlace&, const JournalStep&)> kUndo[] =
      {{"mkdir", undo_mkdir},         {"create", undo_create},   {"move", undo_move},
       {"overwrite", undo_overwrite}, {"restore", undo_restore}, {"rmdir", undo_rmdir}};
  for (const auto& [op, undo_step] : kUndo)
    if (s.op == op) return undo_step(at, s);
  return {};
}

// The look before a roll-back changes anything: each step undone on paper,
// newest first, against what the folders hold now and what the newer steps'
// undos will have put there. What a player put in the way of a file or a
// folder that must come back, or a saved copy gone, is found here, so that
// such a roll-back stops before it starts; only what cannot be foreseen (a
// disk that fills, a folder unplugged) can stop one part-way.
struct Foreseen {
  platform::EntryKind kind;
  bool sure = true;       // false: it depends on what an undo finds then
  bool put_back = false;  // what an undo put there, not on the disk yet
};
struct Foresight {
  UndoPlace& at;
  // What a newer step's undo leaves at a path ("<root>:<path>"): the
  // Foreseen, or, from `goes_if_own`, what holds that step's own bytes goes.
  struct Place {
    Foreseen then;
    const JournalStep* goes_if_own = nullptr;
  };
  std::unordered_map<std::string, Place> places = {};

  static std::string key(std::string_view root, const fs::path& relative) {
    return std::string(root) + ":" + path_key(relative);
  }
  void leave(std::string_view root, const fs::path& relative, Foreseen then) {
    places[key(root, relative)] = {then};
  }
};

// What will be at `relative` below `root` when the undo of the step being
// foreseen comes to it. Errors: what stops a look at it now.
Result<Foreseen> foreseen_at(Foresight& f, std::string_view root, const fs::path& relative) {
  using platform::EntryKind;
  for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
    auto p = f.places.find(Foresight::key(root, up));
    if (p == f.places.end()) continue;
    if (p->second.then.kind == EntryKind::kMissing && p->second.then.sure)
      return Foreseen{EntryKind::kMissing};
    if (p->second.then.put_back) return Foreseen{EntryKind::kMissing, false};
  }
  const fs::path& dir = f.at.folder(root);
  auto p = f.places.find(Foresight::key(root, relative));
  if (p != f.places.end() && !p->second.goes_if_own) return p->second.then;
  auto now = kind_at(dir, path_key(relative));
  if (!now) return now.failure();
  if (p != f.places.end()) {
    const JournalStep& s = *p->second.goes_if_own;
    const bool goes = *now == EntryKind::kFile &&
                      (!f.at.checks(root, s) || holds_own_bytes(f.at, s, dir, relative));
    if (goes) {
      p->second = {{EntryKind::kMissing}};
      return Foreseen{EntryKind::kMissing};
    }
    f.places.erase(p);
  }
  return Foreseen{*now};
}

// The refusal of a step that the look found cannot be undone.
Status cannot_undo(const fs::path& dir, const fs::path& relative, const std::string& error) {
  return undo_failed(dir, path_key(relative), error);
}

// Whether the folders above `relative` can be made again where they are
// missing: anything but a folder in the way stops the undo that makes them.
Status foresee_parents(Foresight& f, std::string_view root, const fs::path& relative) {
  using platform::EntryKind;
  fs::path sofar;
  for (const fs::path& part : relative.parent_path()) {
    sofar /= part;
    auto k = foreseen_at(f, root, sofar);
    if (!k) return cannot_undo(f.at.folder(root), sofar, k.error());
    if (k->sure && k->kind != EntryKind::kDir && k->kind != EntryKind::kMissing)
      return cannot_undo(f.at.folder(root), sofar, std::string(kNotOursText));
  }
  return {};
}

// One step's undo on paper, as undo() will take it; what it leaves is noted
// in `f` for the older steps.
Status foresee_step(Foresight& f, const JournalStep& s) {
  using platform::EntryKind;
  UndoPlace& at = f.at;
  const fs::path& dir = at.folder(s.root);
  const fs::path path = rel_path(s.path);
  if (s.op == "create" || s.op == "restore") {
    auto k = foreseen_at(f, s.root, path);
    if (!k) return s.op == "create" ? cannot_undo(dir, path, k.error()) : Status{};
    if (k->kind == EntryKind::kFile)
      f.places[Foresight::key(s.root, path)] = k->sure && !k->put_back
                                                   ? Foresight::Place{*k, &s}
                                                   : Foresight::Place{{EntryKind::kMissing, false}};
    return {};
  }
  if (s.op == "mkdir") {
    auto k = foreseen_at(f, s.root, path);
    if (k && k->kind == EntryKind::kDir) f.leave(s.root, path, {EntryKind::kDir, false});
    return {};
  }
  if (s.op == "move") {
    const fs::path& to_dir = at.folder(s.to_root);
    const fs::path to = rel_path(s.to_path);
    auto there = foreseen_at(f, s.to_root, to);
    if (!there) return cannot_undo(to_dir, to, there.error());
    if (there->sure && there->kind == EntryKind::kMissing) return {};  // never moved
    if (!there->sure || (there->put_back && at.checks(s.to_root, s))) {
      f.leave(s.root, path, {there->kind, false});
      f.leave(s.to_root, to, {EntryKind::kMissing, false});
      return {};
    }
    if (!there->put_back && at.checks(s.to_root, s) && !holds_own_bytes(at, s, to_dir, to))
      return {};  // someone else's stays, the change's own is gone
    auto from = foreseen_at(f, s.root, path);
    if (!from) return cannot_undo(dir, path, from.error());
    if (from->sure && from->kind != EntryKind::kMissing)
      return cannot_undo(dir, path, std::string(kNotOursText));
    if (auto up = foresee_parents(f, s.root, path); !up) return up;
    f.leave(s.root, path, {there->kind, true, true});
    f.leave(s.to_root, to, {EntryKind::kMissing});
    return {};
  }
  if (s.op == "overwrite") {
    const fs::path& copy_dir = at.folder(s.to_root);
    const fs::path copy = rel_path(s.to_path);
    auto saved = foreseen_at(f, s.to_root, copy);
    if (!saved) return cannot_undo(copy_dir, copy, saved.error());
    if (saved->sure && saved->kind != EntryKind::kFile)
      return cannot_undo(copy_dir, copy,
                         platform::io_error_text(std::make_error_code(std::errc::io_error)));
    auto target = foreseen_at(f, s.root, path);
    if (!target) return cannot_undo(dir, path, target.error());
    if (target->sure && (target->kind == EntryKind::kLink || target->kind == EntryKind::kDir ||
                         target->kind == EntryKind::kOther))
      return cannot_undo(dir, path,
                         platform::io_error_text(std::make_error_code(std::errc::file_exists)));
    if (target->sure && target->kind == EntryKind::kFile && !target->put_back && saved->sure &&
        !saved->put_back && at.checks(s.root, s)) {
      auto same = platform::same_content_beneath(copy_dir, copy, dir, path);
      if (!(same && *same) && !holds_own_bytes(at, s, dir, path))
        return cannot_undo(dir, path, std::string(kNotOursText));
    }
    if (auto up = foresee_parents(f, s.root, path); !up) return up;
    f.leave(s.root, path, {EntryKind::kFile, true, true});
    return {};
  }
  if (s.op == "rmdir") {
    auto k = foreseen_at(f, s.root, path);
    if (!k) return cannot_undo(dir, path, k.error());
    if (k->sure && k->kind != EntryKind::kMissing && k->kind != EntryKind::kDir)
      return cannot_undo(dir, path, std::string(kNotOursText));
    if (auto up = foresee_parents(f, s.root, path); !up) return up;
    f.leave(s.root, path, {EntryKind::kDir});
  }
  return {};
}

// The look over every step, newest first; the first step found blocked
// answers, and nothing has been changed.
Status foresee_roll_back(UndoPlace& at, const std::vector<JournalStep>& steps) {
  Foresight f{at};
  for (std::size_t i = steps.size(); i-- > 0;)
    if (auto clear = foresee_step(f, steps[i]); !clear) return clear;
  return {};
}

// A file the change replaced that still holds the change's own bytes gives
// up its room before its original is copied back: undo_overwrite puts the
// original where nothing is as well, so a crash in between loses nothing.
void free_replacement(UndoPlace& at, const JournalStep& s) {
  const fs::path target = rel_path(s.path);
  const fs::path copy = rel_path(s.to_path);
  const fs::path& copy_dir = at.folder(s.to_root);
  if (!is_kind(at.game, target, platform::EntryKind::kFile) ||
      !is_kind(copy_dir, copy, platform::EntryKind::kFile))
    return;
  auto same = platform::same_content_beneath(copy_dir, copy, at.game, target);
  if (!same || *same) return;  // the original is there already
  if (at.checks(s.root, s) && !holds_own_bytes(at, s, at.game, target)) return;
  (void)platform::remove_beneath(at.game, target);
}

// Before the steps are undone in order, newest first, and once the look
// found nothing in the way: what the change wrote in the game folder goes
// while it is its own (the files it made, the originals it put back, its
// replacements of the game's files), and so does what killed writes left
// beside the files it replaced. On a full disk they hold the room that the
// originals need to go back. What fails here is met again in order.
void free_own_files(UndoPlace& at, const std::vector<JournalStep>& steps) {
  for (std::size_t i = steps.size(); i-- > 0;) {
    const JournalStep& s = steps[i];
    if (s.root != "game") continue;
    if (s.op == "create") {
      (void)undo_create(at, s);
    } else if (s.op == "restore") {
      (void)undo_restore(at, s);
    } else if (s.op == "overwrite") {
      remove_stale_temp_files_beside(at.game, rel_path(s.path));
      free_replacement(at, s);
    }
  }
}

// What commits: the dropped files go, the operation's own trash folders go,
// and the folders named go when empty. The registry already holds the
// result, so a file that cannot go is only left behind, not an error.
void complete(const std::vector<JournalStep>& steps, const fs::path& game, const fs::path& data) {
  for (const JournalStep& s : steps) {
    const fs::path& root = s.root == "game" ? game : data;
    if (s.op == "drop" && is_kind(root, rel_path(s.path), platform::EntryKind::kFile))
      (void)platform::remove_beneath(root, rel_path(s.path));
    if (is_trash_folder(s)) platform::remove_tree_beneath(root, rel_path(s.path));
  }
  for (const JournalStep& s : steps) {
    if (s.op != "tidy") continue;
    const fs::path& root = s.root == "game" ? game : data;
    remove_empty_folders(root, rel_path(s.path));
    // A file that belongs with the folder goes when the folder went.
    const fs::path& to_root = s.to_root == "game" ? game : data;
    if (!s.to_path.empty() && is_kind(root, rel_path(s.path), platform::EntryKind::kMissing) &&
        is_kind(to_root, rel_path(s.to_path), platform::EntryKind::kFile))
      (void)platform::remove_beneath(to_root, rel_path(s.to_path));
  }
}

// Not flushed: a journal that outlives a power cut is judged again by the
// registry, and forcing the disk here would also wait for every deletion
// made just before.
void end_journal(const fs::path& data) {
  (void)platform::remove_beneath(data, rel_path(kJournalName));
}

std::string journal_text(const fs::path& data) {
  return platform::path_text(data / rel_path(kJournalName));
}

// Undoes `steps` newest first, once the look found nothing in the way and
// free_own_files made room; each undone step is cut off the journal
// (`starts` holds where its line begins), so that the journal always lists
// exactly what is still to undo. The journal goes once all are undone.
Status roll_back_steps(const std::vector<JournalStep>& steps,
                       const std::vector<std::uint64_t>& starts, UndoPlace& at) {
  const fs::path& game = at.game;
  const fs::path& data = at.data;
  note_writes(at, steps);
  if (auto clear = foresee_roll_back(at, steps); !clear)
    return std::unexpected("Could not undo the interrupted change of " + clear.error() +
                           ". Nothing was changed: the saved copies and '" + journal_text(data) +
                           "' are kept, and the next start or change of mods tries again.");
  free_own_files(at, steps);
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (auto undone = undo(at, steps[i]); !undone)
      return std::unexpected(
          "Could not undo the interrupted change of " + undone.error() +
          ". The files the change had written were removed first and " +
          std::to_string(steps.size() - 1 - i) + " of the " + std::to_string(steps.size()) +
          " changes it noted were put back; nothing more was put back: the saved copies and '" +
          journal_text(data) +
          "' are kept, and the next start or change of mods tries again; free some space or "
          "reconnect the folder first.");
    (void)platform::truncate_beneath(data, rel_path(kJournalName), starts[i]);
  }
  for (const JournalStep& s : steps)
    if (s.op == "tidy") remove_empty_folders(s.root == "game" ? game : data, rel_path(s.path));
  end_journal(data);
  return {};
}

std::string random_suffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    for (int k = 0; k < 4; ++k, v >>= 4) out += kHex[v & 15];
  }
  return out;
}

// Whether `text`, a first line cut short, begins as the "begin" line
// OperationJournal::begin writes: what a crash while writing it leaves. The
// line up to its game folder (which may be anything) is the same for every
// journal of one kind.
bool is_torn_begin_line(std::string_view text) {
  for (std::string_view kind : {"install", "uninstall", "loader"}) {
    std::string line =
        json::write(JournalStep{"begin", std::string(kind), "", "", ""}, json::Style::Compact);
    constexpr std::string_view kPath = R"("path":")";
    std::string_view head = std::string_view(line).substr(0, line.find(kPath) + kPath.size());
    if (head.starts_with(text) || text.starts_with(head)) return true;
  }
  return false;
}

// The journal's lines, read a block at a time; none held but the one being
// read. A line cut short at the end was never finished, so its step was
// never taken; a damaged line elsewhere is skipped. A first line cut short
// counts as damaged unless it begins as a "begin" line: a file that does not
// begin as a journal is someone else's, whether or not its line ends.
struct JournalLines {
  std::vector<JournalStep> steps;  // the first is the "begin" line
  std::vector<std::uint64_t> starts;
  bool head_damaged = false;
  std::size_t damaged = 0;
};
Result<JournalLines> read_journal(const fs::path& data) {
  const fs::path path = data / rel_path(kJournalName);
  auto file = platform::InputFile::open(path);
  if (!file) return file.failure();
  if (file->size() > kMaxJournalBytes)
    return std::unexpected("'" + platform::path_text(path) + "' is too large (" +
                           std::to_string(file->size()) +
                           " bytes) to be a journal of this program. Move it out of the way, "
                           "then try again.");
  JournalLines out;
  std::string line;
  bool too_long = false;
  std::uint64_t line_start = 0;
  std::vector<char> block(64 * 1024);
  for (std::uint64_t offset = 0; offset < file->size();) {
    auto n = file->read_at(offset, block.data(), block.size());
    if (!n) return n.failure();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (block[i] != '\n') {
        if (line.size() < kMaxLineBytes)
          line += block[i];
        else
          too_long = true;
        continue;
      }
      auto step = too_long ? Result<JournalStep>(std::unexpected(std::string()))
                           : json::read_text<JournalStep>(line);
      if (step) {
        out.steps.push_back(std::move(*step));
        out.starts.push_back(line_start);
      } else {
        if (line_start == 0) out.head_damaged = true;
        ++out.damaged;
      }
      line.clear();
      too_long = false;
      line_start = offset + i + 1;
    }
    offset += *n;
  }
  if (line_start == 0 && !line.empty() && !is_torn_begin_line(line)) out.head_damaged = true;
  return out;
}

// The device and inode of the folder at `path` as older journals noted
// them, "<device>:<inode>"; empty when they cannot be read.
std::string folder_identity(const fs::path& path) {
  auto id = platform::file_identity(path);
  if (!id) return {};
  return std::to_string(id->device) + ":" + std::to_string(id->inode);
}

std::string kind_text(std::string_view kind) {
  if (kind == "loader") return "BepInEx install";
  return std::string(kind);
}

// `text` as one word that a POSIX shell reads back as it stands: in single
// quotes, each quote in it closed, escaped and opened again.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The way out of a refusal that waits for a game folder: the drop, named by
// the tool's full path beside the running program, since a player reads it
// in the window with no build folder in mind; the path is one shell word,
// so that the line runs as shown, pasted into a terminal.
std::string drop_way_out_text(const AppHandle& app, std::string_view what) {
  fs::path tool = "qmm-invoke";
  if (auto self = platform::running_program_path()) tool = self->parent_path() / tool;
  std::string backups = "the backups folder of the data folder";
  if (auto data = resolve_app_data_dir(app))
    backups = "'" + platform::path_text(*data / "backups") + "'";
  return "If that folder is gone for good, run " + shell_word(platform::path_text(tool)) +
         " --drop-interrupted-change: the interrupted " + std::string(what) +
         " is then forgotten without touching any game folder, and the files it had saved from "
         "that folder are kept in " +
         backups + " under a name ending in '.kept-<time>'.";
}

// Whether the interrupted operation's result was recorded: its commit line
// is there and the registry holds its result (a loader install has no
// record: its commit line is the result).
Result<bool> journal_committed(const AppHandle& app, const JournalStep& head,
                               const std::vector<JournalStep>& steps) {
  auto commit = std::find_if(steps.begin(), steps.end(),
                             [](const JournalStep& s) { return s.op == "commit"; });
  if (commit == steps.end()) return false;
  if (head.root == "loader") return true;
  auto registry = load_registry(app);
  if (!registry) return registry.failure();
  auto record = find_installed_record(*registry, head.to_path);
  if (head.root == "install")
    return record && format_rfc3339_utc(registry->mods[*record].installedAt) == commit->to_path;
  return !record;
}

// recover_interrupted_operation's first half: the journal alone.
Status recover_journal(const AppHandle& app);

}  // namespace

// The journal's game folder may be written into only when it is there,
// holds the game, and is the game folder set now or the one the mod's
// saved copies came from.
Status check_recovery_game_folder(const AppHandle& app, const JournalStep& head,
                                  std::string_view what) {
  const fs::path game = platform::path_from_text(head.path);
  const std::string prefix =
      "The game folder '" + head.path + "' of an interrupted " + std::string(what) + " ";
  if (!platform::is_dir(game))
    return std::unexpected(prefix +
                           "is not there. Nothing was put back yet: connect or put back that "
                           "folder, then start the program again or retry. " +
                           drop_way_out_text(app, what));
  if (!platform::is_file(game / kGameExeName))
    return std::unexpected(prefix +
                           "holds no QuillMarsh.exe. Nothing was put back yet: connect or put "
                           "back that folder, then start the program again or retry. " +
                           drop_way_out_text(app, what));
  // An older journal noted the folder's device and inode instead of a
  // marker: those numbers are all it can go by.
  if (!head.to_root.empty() && !is_marker_name(head.to_root) &&
      folder_identity(game) != head.to_root)
    return std::unexpected(prefix +
                           "is another folder than the one it changed. Nothing was put back yet: "
                           "put that folder back in its place, then start the program again or "
                           "retry.");
  auto settings = get_settings(app);
  if (!settings) return settings.failure();
  if (!text::trim_unicode_space(settings->gamePath).empty() &&
      same_folder(platform::path_from_text(settings->gamePath), game))
    return {};
  if (auto backups = mod_backup_dir(app, head.to_path); backups && head.root != "loader") {
    auto data = resolve_app_data_dir(app);
    fs::path origin = backups->filename();
    origin += ".game";
    if (data) {
      auto recorded = platform::read_file_beneath(*data, rel_path("backups") / origin, 64 * 1024);
      if (recorded && same_folder(platform::path_from_text(*recorded), game)) return {};
    }
  }
  return std::unexpected(prefix +
                         "is not the game folder set now. Nothing was put back yet: set the "
                         "game path to that folder again, then retry.");
}

std::string not_ours_text(const fs::path& path) {
  return "'" + platform::path_text(path) +
         "' is not a file this program made (it is a folder, a link or not a regular file). "
         "Move it out of the way, then try again.";
}

std::string with_roll_back(std::string error, const Status& rolled_back) {
  if (rolled_back) return error;
  if (!error.empty() && error.back() != '.') error += '.';
  return error + " " + rolled_back.error();
}

std::string content_sum(std::uint64_t size, std::uint32_t crc32) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc32));
  return std::to_string(size) + ":" + hex;
}

Result<std::string> file_content_sum(const fs::path& dir, const fs::path& relative) {
  auto file = platform::InputFile::open_beneath(dir, relative);
  if (!file) return file.failure();
  std::vector<char> block(256 * 1024);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file->read_at(offset, block.data(), block.size());
    if (!n) return n.failure();
    if (*n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(*n));
    offset += *n;
  }
  return content_sum(offset, static_cast<std::uint32_t>(crc));
}

std::string new_marker_name(std::string_view prefix) {
  return std::string(prefix) + random_suffix();
}

bool is_marker_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 32)
    return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string foreign_game_folder_text(const AppHandle& app, std::string_view game,
                                     std::string_view what, std::string_view marker) {
  return "The game folder '" + std::string(game) + "' of an interrupted " + std::string(what) +
         " holds none of what it wrote (its folder '" + std::string(marker) +
         "' is not there): it is another folder put in its place, or a drive not mounted yet. "
         "Nothing was changed. Put the folder that was changed back at '" +
         std::string(game) + "' (a copy of it will do), then start the program again or retry. " +
         drop_way_out_text(app, what);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto ia = platform::file_identity(a);
  auto ib = platform::file_identity(b);
  return ia && ib && ia->device == ib->device && ia->inode == ib->inode;
}

void test_crash_point(bool saved) {
  static const std::string when = [] {
    const char* v = std::getenv("QMM_TEST_CRASH_AFTER_STEPS");
    return std::string(v ? v : "");
  }();
  if (when.empty()) return;
  static std::size_t steps = 0, saves = 0;
  if (!saved) {
    if (!when.starts_with("saved") && ++steps >= std::strtoul(when.c_str(), nullptr, 10))
      std::_Exit(86);
  } else if (when.starts_with("saved")) {
    std::size_t at = when.size() > 6 ? std::strtoul(when.c_str() + 6, nullptr, 10) : 1;
    if (++saves >= at) std::_Exit(86);
  }
}

Result<WriterLock> lock_data_folder(const AppHandle& app, int wait_ms) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  if (!platform::is_dir(*data)) return WriterLock{};
  auto st = platform::stat_beneath(*data, rel_path(kLockName));
  if (!st) return st.failure();
  if (st->kind != platform::EntryKind::kMissing && st->kind != platform::EntryKind::kFile)
    return std::unexpected(not_ours_text(*data / rel_path(kLockName)));
  // Test hook: a shorter wait, so that tests of the busy answer stay quick.
  if (const char* v = std::getenv("QMM_TEST_LOCK_WAIT_MS"); v && *v) wait_ms = std::atoi(v);
  auto lock = platform::FileLock::acquire(*data / kLockName, wait_ms);
  if (!lock)
    return std::unexpected(platform::path_text(*data / rel_path(kLockName)) + ": " + lock.error());
  if (!*lock) return std::unexpected(std::string(kBusyText));
  return WriterLock{std::move(*lock)};
}

Result<OperationJournal> OperationJournal::begin(const AppHandle& app, std::string_view kind,
                                                 std::string_view id, const fs::path& game,
                                                 const fs::path& zip) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  OperationJournal j;
  j.data_ = *data;
  j.game_ = game;
  // One left by a process that died is put back first, never written over.
  // Only the journal: a replacement noted as a whole may be the caller's own.
  if (auto recovered = recover_journal(app); !recovered) return recovered.failure();
  auto file = platform::OutputFile::create_new_beneath(j.data_, rel_path(kJournalName));
  if (!file) return file.failure();
  j.file_.emplace(std::move(*file));
  // The first line also names the game folder and the marker folder made
  // there next, so that a later start puts things back there, and only
  // where that marker is: what a folder holds survives a copy, a reboot and
  // a remount, and no other folder holds it.
  const std::string marker = new_marker_name();
  JournalStep head{"begin", std::string(kind), platform::path_text(game), marker, std::string(id)};
  std::error_code absolute_error;
  if (!zip.empty()) head.from = platform::path_text(fs::absolute(zip, absolute_error));
  std::string line = json::write(head, json::Style::Compact) + "\n";
  Status written = j.file_->write(line.data(), line.size());
  if (written) written = j.file_->sync();
  if (written) written = platform::sync_dir_entries(j.data_);
  if (!written) {
    j.file_.reset();
    end_journal(j.data_);
    return written.failure();
  }
  j.size_ = line.size();
  // Made before anything else changes there; as the operation's trash
  // folder it goes again once the operation ended either way.
  Status marked = j.note({"mkdir", "game", marker, "", ""});
  if (marked) marked = platform::make_dir_beneath(game, rel_path(marker));
  if (!marked) return std::unexpected(with_roll_back(marked.error(), j.roll_back()));
  j.game_trash_ = marker;
  return j;
}

Status OperationJournal::note(JournalStep step, bool flush) {
  if (!file_)
    return std::unexpected(platform::io_error_text(std::make_error_code(std::errc::io_error)));
  std::string line = json::write(step, json::Style::Compact) + "\n";
  Status written = file_->write(line.data(), line.size());
  if (written && flush) written = file_->sync();
  if (!written) {
    // What part of the line got written goes again: the step was not taken.
    (void)file_->truncate(size_);
    return written;
  }
  starts_.push_back(size_);
  size_ += line.size();
  steps_.push_back(std::move(step));
  test_crash_point();
  return {};
}

Result<std::string> OperationJournal::trash_name(std::string_view root) {
  std::string& trash = root == "game" ? game_trash_ : data_trash_;
  if (trash.empty()) {
    std::string name = new_marker_name(root == "game" ? kOperationMarkerPrefix : kDataTrash);
    auto st = platform::stat_beneath(folder(root), rel_path(name));
    if (!st) return st.failure();
    if (st->kind != platform::EntryKind::kMissing)
      return std::unexpected(platform::io_error_text(std::make_error_code(std::errc::file_exists)));
    if (auto noted = note({"mkdir", std::string(root), name, "", ""}); !noted)
      return noted.failure();
    if (auto mk = platform::make_dir_beneath(folder(root), rel_path(name)); !mk)
      return mk.failure();
    trash = std::move(name);
  }
  return trash + "/" + std::to_string(next_trash_++);
}

Status OperationJournal::roll_back() {
  file_.reset();
  UndoPlace at{game_, data_, false};
  return roll_back_steps(steps_, starts_, at);
}

void OperationJournal::finish() {
  test_crash_point(true);
  file_.reset();
  complete(steps_, game_, data_);
  end_journal(data_);
}

namespace {

Status recover_journal(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto st = platform::stat_beneath(*data, rel_path(kJournalName));
  if (!st) return st.failure();
  if (st->kind == platform::EntryKind::kMissing) return {};
  if (st->kind != platform::EntryKind::kFile)
    return std::unexpected(not_ours_text(*data / rel_path(kJournalName)));
  auto lines = read_journal(*data);
  if (!lines) return lines.failure();
  if (lines->head_damaged || (!lines->steps.empty() && lines->steps[0].op != "begin"))
    return std::unexpected("'" + journal_text(*data) +
                           "' does not begin as a journal of this program. Move it out of the "
                           "way, then try again.");
  if (lines->steps.empty()) {
    end_journal(*data);  // nothing was done before the first line was whole
    return {};
  }
  const JournalStep head = lines->steps.front();
  std::vector<JournalStep> steps(lines->steps.begin() + 1, lines->steps.end());
  std::vector<std::uint64_t> starts(lines->starts.begin() + 1, lines->starts.end());
  fs::path game = platform::path_from_text(head.path);
  if (auto checked = check_recovery_game_folder(app, head, kind_text(head.root)); !checked)
    return checked;
  platform::BeneathFolderCache folders;

  // The registry tells whether the commit landed before the process died.
  auto committed = journal_committed(app, head, steps);
  if (!committed) return committed.failure();
  // Only a folder that holds the operation's marker is the one it changed.
  // Without it, nothing there is touched: what the journal noted after the
  // marker was done in another folder.
  if (is_marker_name(head.to_root) &&
      !is_kind(game, rel_path(head.to_root), platform::EntryKind::kDir)) {
    const bool only_marker = std::all_of(steps.begin(), steps.end(), [&](const JournalStep& s) {
      return s.op == "mkdir" && s.root == "game" && s.path == head.to_root;
    });
    if (!*committed && !only_marker)
      return std::unexpected(
          foreign_game_folder_text(app, head.path, kind_text(head.root), head.to_root));
    // Nothing but the marker was noted (not made, or its roll-back was
    // cut short), or the result is recorded: only the data folder's part.
    if (*committed) complete(steps, game, *data);
    end_journal(*data);
    return {};
  }
  if (!*committed) {
    UndoPlace at{game, *data, true, platform::path_from_text(head.from)};
    return roll_back_steps(steps, starts, at);
  }
  complete(steps, game, *data);
  end_journal(*data);
  return {};
}

}  // namespace

namespace {

// drop_interrupted_change's work on the journal: its data folder's steps
// undone newest first, the saved copies of the game folder's files moved
// aside instead of deleted; its game folder's steps are left as they are.
Status drop_journal(const AppHandle& app, const fs::path& data) {
  auto lines = read_journal(data);
  if (!lines) return lines.failure();
  if (lines->head_damaged || lines->steps.empty() || lines->steps[0].op != "begin")
    return std::unexpected("'" + journal_text(data) +
                           "' does not begin as a journal of this program. Move it out of the "
                           "way, then try again.");
  const JournalStep head = lines->steps.front();
  const fs::path game = platform::path_from_text(head.path);
  // Older journals, without a marker, go by what they noted of the folder.
  const bool in_place = is_marker_name(head.to_root)
                            ? is_kind(game, rel_path(head.to_root), platform::EntryKind::kDir)
                            : platform::is_file(game / kGameExeName) &&
                                  (head.to_root.empty() || folder_identity(game) == head.to_root);
  if (in_place)
    return std::unexpected("The game folder '" + head.path + "' of the interrupted " +
                           kind_text(head.root) +
                           " is in place: start the program again or retry, and it is put back "
                           "there. Nothing was dropped.");
  std::vector<JournalStep> steps(lines->steps.begin() + 1, lines->steps.end());
  std::vector<std::uint64_t> starts(lines->starts.begin() + 1, lines->starts.end());
  // Its result recorded, the change stands: only what the commit leaves.
  auto committed = journal_committed(app, head, steps);
  if (!committed) return committed.failure();
  if (*committed) {
    complete(steps, game, data);
    end_journal(data);
    return {};
  }
  // The copies the change saved, each with the game file it came from.
  std::unordered_map<std::string, std::string> saved;
  for (const JournalStep& s : steps)
    if (s.op == "overwrite" && s.root == "game" && s.to_root == "data") saved[s.to_path] = s.path;
  std::string aside;
  if (auto backups = mod_backup_dir(app, head.to_path); backups && !saved.empty())
    aside = "backups/" + platform::path_text(backups->filename()) + ".kept-" +
            std::to_string(utc_now().time_since_epoch().count());
  UndoPlace at{game, data, true};
  for (std::size_t i = steps.size(); i-- > 0;) {
    const JournalStep& s = steps[i];
    if (s.root == "data") {
      auto from = saved.find(s.path);
      if (s.op == "create" && from != saved.end() &&
          is_kind(data, rel_path(s.path), platform::EntryKind::kFile)) {
        fs::path to = rel_path(aside) / rel_path(from->second);
        Status kept = make_parents(data, to);
        if (kept) kept = platform::rename_beneath(data, rel_path(s.path), data, to);
        if (!kept) return undo_failed(data, s.path, kept.error());
      } else if (auto undone = undo(at, s); !undone) {
        return undone;
      }
    }
    (void)platform::truncate_beneath(data, rel_path(kJournalName), starts[i]);
  }
  if (!aside.empty() && is_kind(data, rel_path(aside), platform::EntryKind::kDir))
    (void)platform::write_file_atomic(data / rel_path(aside + ".game"), head.path);
  for (const JournalStep& s : steps)
    if (s.op == "tidy" && s.root == "data") remove_empty_folders(data, rel_path(s.path));
  end_journal(data);
  return {};
}

}  // namespace

Status drop_interrupted_change(const AppHandle& app) {
  auto lock = lock_data_folder(app);
  if (!lock) return lock.failure();
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto st = platform::stat_beneath(*data, rel_path(kJournalName));
  if (!st) return st.failure();
  bool dropped = false;
  if (st->kind != platform::EntryKind::kMissing) {
    if (st->kind != platform::EntryKind::kFile)
      return std::unexpected(not_ours_text(*data / rel_path(kJournalName)));
    if (auto done = drop_journal(app, *data); !done) return done;
    dropped = true;
  }
  auto replacement = drop_interrupted_replacement(app);
  if (!replacement) return replacement.failure();
  if (!dropped && !*replacement)
    return std::unexpected(std::string("There is no interrupted change to drop."));
  return {};
}

Status recover_interrupted_operation(const AppHandle& app) {
  if (auto recovered = recover_journal(app); !recovered) return recovered;
  // No operation is under way now: an empty marker left in the game folder
  // set (its operation killed right after making it, while that folder was
  // away) is no one's.
  if (auto settings = get_settings(app);
      settings && !text::trim_unicode_space(settings->gamePath).empty())
    remove_empty_markers(platform::path_from_text(text::trim_unicode_space(settings->gamePath)));
  return finish_interrupted_replacement(app);
}

}  // namespace manager
