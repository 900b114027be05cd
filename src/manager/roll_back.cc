#include "manager/roll_back.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "manager/game_files.h"
#include "platform/platform.h"

namespace manager {

namespace fs = std::filesystem;

const zip::Archive* UndoPlace::operation_zip() {
  if (!zip_read && zip.is_absolute())
    if (auto file = platform::InputFile::open(zip))
      if (auto opened = zip::Archive::open(std::move(*file))) archive.emplace(std::move(*opened));
  zip_read = true;
  return archive ? &*archive : nullptr;
}

namespace {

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
  std::string_view prefix = s.root == "game" ? kOperationMarkerPrefix : kDataTrashPrefix;
  return s.op == "mkdir" && s.path.size() > prefix.size() && s.path.starts_with(prefix) &&
         s.path.find('/') == std::string::npos;
}

// Removes what a write killed half-way left beside `relative` (its
// temporary files); at the top of `dir` the folder is `dir` itself.
void remove_stale_temp_files_beside(const fs::path& dir, const fs::path& relative) {
  const fs::path folder = relative.parent_path();
  if (folder.empty() ? platform::is_dir(dir) : is_kind(dir, folder, platform::EntryKind::kDir))
    platform::remove_stale_temp_files(dir / folder);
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
  if (*kind != platform::EntryKind::kFile ||
      (at.checks(s.root, s) && !holds_own_bytes(at, s, root, rel_path(s.path))))
    return {};
  if (auto gone = platform::remove_beneath(root, rel_path(s.path)); !gone)
    return undo_failed(root, s.path, gone.error());
  if (s.root == "game") ++at.removed;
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
    if (p == path && s.root == "game") ++at.removed;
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

// What a place a newer step noted holds when the undo comes to it. A file a
// newer create or restore left goes only while it holds that step's own
// bytes: settled by one look at it, then noted either way.
Result<Foreseen> settled(Foresight& f, std::string_view root, const fs::path& relative,
                         decltype(Foresight::places)::iterator p) {
  using platform::EntryKind;
  if (!p->second.goes_if_own) return p->second.then;
  const fs::path& dir = f.at.folder(root);
  auto now = kind_at(dir, path_key(relative));
  if (!now) return now.failure();
  const JournalStep& s = *p->second.goes_if_own;
  if (*now == EntryKind::kFile &&
      (!f.at.checks(root, s) || holds_own_bytes(f.at, s, dir, relative))) {
    p->second = {{EntryKind::kMissing}};
    return Foreseen{EntryKind::kMissing};
  }
  f.places.erase(p);
  return Foreseen{*now};
}

// What will be at `relative` below `root` when the undo of the step being
// foreseen comes to it. A folder above it that will be gone, or a file the
// free pass removes there, is judged as the undo meets it. Errors: what
// stops a look at it now.
Result<Foreseen> foreseen_at(Foresight& f, std::string_view root, const fs::path& relative) {
  using platform::EntryKind;
  for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
    auto p = f.places.find(Foresight::key(root, up));
    if (p == f.places.end()) continue;
    auto then = settled(f, root, up, p);
    if (!then) return then;
    if (then->kind == EntryKind::kMissing && then->sure) return Foreseen{EntryKind::kMissing};
    if (then->put_back) return Foreseen{EntryKind::kMissing, false};
  }
  auto p = f.places.find(Foresight::key(root, relative));
  if (p != f.places.end()) return settled(f, root, relative, p);
  auto now = kind_at(f.at.folder(root), path_key(relative));
  if (!now) return now.failure();
  return Foreseen{*now};
}

// Whether the folders above `relative` can be made again where they are
// missing: anything but a folder in the way stops the undo that makes them.
Status foresee_parents(Foresight& f, std::string_view root, const fs::path& relative) {
  using platform::EntryKind;
  fs::path sofar;
  for (const fs::path& part : relative.parent_path()) {
    sofar /= part;
    auto k = foreseen_at(f, root, sofar);
    if (!k) return undo_failed(f.at.folder(root), path_key(sofar), k.error());
    if (k->sure && k->kind != EntryKind::kDir && k->kind != EntryKind::kMissing)
      return undo_failed(f.at.folder(root), path_key(sofar), std::string(kNotOursText));
  }
  return {};
}

// One step's undo on paper, as undo_step() will take it; what it leaves is noted
// in `f` for the older steps.
Status foresee_step(Foresight& f, const JournalStep& s) {
  using platform::EntryKind;
  UndoPlace& at = f.at;
  const fs::path& dir = at.folder(s.root);
  const fs::path path = rel_path(s.path);
  if (s.op == "create" || s.op == "restore") {
    auto k = foreseen_at(f, s.root, path);
    if (!k) return s.op == "create" ? undo_failed(dir, path_key(path), k.error()) : Status{};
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
    if (!there) return undo_failed(to_dir, path_key(to), there.error());
    if (there->sure && there->kind == EntryKind::kMissing) return {};  // never moved
    if (!there->sure || (there->put_back && at.checks(s.to_root, s))) {
      f.leave(s.root, path, {there->kind, false});
      f.leave(s.to_root, to, {EntryKind::kMissing, false});
      return {};
    }
    if (!there->put_back && at.checks(s.to_root, s) && !holds_own_bytes(at, s, to_dir, to))
      return {};  // someone else's stays, the change's own is gone
    auto from = foreseen_at(f, s.root, path);
    if (!from) return undo_failed(dir, path_key(path), from.error());
    if (from->sure && from->kind != EntryKind::kMissing)
      return undo_failed(dir, path_key(path), std::string(kNotOursText));
    if (auto up = foresee_parents(f, s.root, path); !up) return up;
    f.leave(s.root, path, {there->kind, true, true});
    f.leave(s.to_root, to, {EntryKind::kMissing});
    return {};
  }
  if (s.op == "overwrite") {
    const fs::path& copy_dir = at.folder(s.to_root);
    const fs::path copy = rel_path(s.to_path);
    auto saved = foreseen_at(f, s.to_root, copy);
    if (!saved) return undo_failed(copy_dir, path_key(copy), saved.error());
    if (saved->sure && saved->kind != EntryKind::kFile)
      return undo_failed(copy_dir, path_key(copy),
                         platform::io_error_text(std::make_error_code(std::errc::io_error)));
    auto target = foreseen_at(f, s.root, path);
    if (!target) return undo_failed(dir, path_key(path), target.error());
    if (target->sure && (target->kind == EntryKind::kLink || target->kind == EntryKind::kDir ||
                         target->kind == EntryKind::kOther))
      return undo_failed(dir, path_key(path),
                         platform::io_error_text(std::make_error_code(std::errc::file_exists)));
    if (target->sure && target->kind == EntryKind::kFile && !target->put_back && saved->sure &&
        !saved->put_back && at.checks(s.root, s)) {
      auto same = platform::same_content_beneath(copy_dir, copy, dir, path);
      if (!(same && *same) && !holds_own_bytes(at, s, dir, path))
        return undo_failed(dir, path_key(path), std::string(kNotOursText));
    }
    if (auto up = foresee_parents(f, s.root, path); !up) return up;
    f.leave(s.root, path, {EntryKind::kFile, true, true});
    return {};
  }
  if (s.op == "rmdir") {
    auto k = foreseen_at(f, s.root, path);
    if (!k) return undo_failed(dir, path_key(path), k.error());
    if (k->sure && k->kind != EntryKind::kMissing && k->kind != EntryKind::kDir)
      return undo_failed(dir, path_key(path), std::string(kNotOursText));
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
  if (platform::remove_beneath(at.game, target)) ++at.removed;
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

// Whether a step is one the player counts among the changes made to the
// game folder: a file or folder made, moved, replaced, put back or removed
// there; not the operation's marker and trash folders, nor the lines that
// only keep count.
bool changes_game_folder(const JournalStep& s) {
  if (s.op == "move") return s.root == "game" || s.to_root == "game";
  if (s.op == "mkdir") return s.root == "game" && !is_trash_folder(s);
  return s.root == "game" &&
         (s.op == "create" || s.op == "overwrite" || s.op == "restore" || s.op == "rmdir");
}

// What to do before the next try, for the error `why` ("'<path>': <error>",
// as undo_failed gives it) that stopped an undo.
std::string advice_for(const UndoPlace& at, std::string_view why) {
  const bool game_there = platform::is_dir(at.game), data_there = platform::is_dir(at.data);
  const platform::ErrorCause cause =
      game_there && data_there ? platform::error_cause(why) : platform::ErrorCause::kGone;
  const std::size_t path_end = why.starts_with('\'') ? why.find("': ") : std::string_view::npos;
  const std::string path = path_end == std::string_view::npos
                               ? "the path named above"
                               : std::string(why.substr(0, path_end + 1));
  switch (cause) {
    case platform::ErrorCause::kNoSpace:
      return "free some space on that disk";
    case platform::ErrorCause::kGone:
      return "reconnect or put back the folder '" +
             platform::path_text(game_there && !data_there ? at.data : at.game) + "'";
    case platform::ErrorCause::kNotPermitted:
      return "make " + path +
             " and its folder changeable again (their permissions, a disk mounted read-only or "
             "an immutable attribute)";
    case platform::ErrorCause::kOther:
      break;
  }
  return "fix what stopped it, as said above";
}

}  // namespace

Status undo_failed(const fs::path& dir, std::string_view relative, const std::string& error) {
  return std::unexpected("'" + platform::path_text(dir / rel_path(relative)) + "': " + error);
}

Status make_parents(const fs::path& dir, const fs::path& relative) {
  fs::path sofar;
  for (const fs::path& part : relative.parent_path()) {
    sofar /= part;
    if (auto made = platform::make_dir_beneath(dir, sofar); !made) return made;
  }
  return {};
}

void remove_empty_folders(const fs::path& dir, const fs::path& relative) {
  if (!is_kind(dir, relative, platform::EntryKind::kDir)) return;
  if (auto entries = platform::list_dir(dir / relative)) {
    for (const platform::DirEntry& e : *entries)
      if (e.is_dir) remove_empty_folders(dir, relative / e.name);
  }
  (void)platform::remove_empty_dir_beneath(dir, relative);
}

Status undo_step(UndoPlace& at, const JournalStep& s) {
  static constexpr std::pair<std::string_view, Status (*)(UndoPlace&, const JournalStep&)> kUndo[] =
      {{"mkdir", undo_mkdir},         {"create", undo_create},   {"move", undo_move},
       {"overwrite", undo_overwrite}, {"restore", undo_restore}, {"rmdir", undo_rmdir}};
  for (const auto& [op, undo_step] : kUndo)
    if (s.op == op) return undo_step(at, s);
  return {};
}

void complete_steps(const std::vector<JournalStep>& steps, const fs::path& game,
                    const fs::path& data) {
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
  const std::size_t freed = at.removed;
  const auto noted = std::count_if(steps.begin(), steps.end(), changes_game_folder);
  std::ptrdiff_t undone = 0;
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (auto failed = undo_step(at, steps[i]); !failed) {
      std::string text = "Could not undo the interrupted change of " + failed.error() + ". ";
      if (freed > 0)
        text += std::to_string(freed) + " file(s) the change had written were removed first; then ";
      return std::unexpected(
          text + std::to_string(undone) + " of the " + std::to_string(noted) +
          " changes it noted in the game folder were undone, and nothing more was put back: "
          "the saved copies and '" +
          journal_text(data) + "' are kept, and the next start or change of mods tries again; " +
          "first " + advice_for(at, failed.error()) + ".");
    }
    if (changes_game_folder(steps[i])) ++undone;
    cut_journal(data, starts[i]);
  }
  for (const JournalStep& s : steps)
    if (s.op == "tidy") remove_empty_folders(s.root == "game" ? game : data, rel_path(s.path));
  end_journal(data);
  return {};
}

}  // namespace manager
