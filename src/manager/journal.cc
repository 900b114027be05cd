#include "manager/journal.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/rfc3339.h"
#include "manager/registry.h"
#include "manager/settings.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalName = "operation.journal";
constexpr std::string_view kLockName = "operation.lock";
// Where deleted files wait for the registry commit, in each root.
constexpr std::string_view kGameTrash = ".qmm-trash";
constexpr std::string_view kDataTrash = "journal-trash";

// A relative path for the *_beneath functions ("." components dropped).
fs::path rel(std::string_view text) {
  fs::path out;
  for (const fs::path& part : platform::path_from_text(text))
    if (part != ".") out /= part;
  return out;
}

bool is_kind(const fs::path& dir, const fs::path& relative, platform::EntryKind kind) {
  auto st = platform::stat_beneath(dir, relative);
  return st && st->kind == kind;
}

// Makes the missing folders above `relative`, from the top. One that cannot
// be made fails the step that needs it, which then stays undone.
void make_parents(const fs::path& dir, const fs::path& relative) {
  fs::path sofar;
  fs::path parent = relative.parent_path();
  for (const fs::path& part : parent) {
    sofar /= part;
    (void)platform::make_dir_beneath(dir, sofar);
  }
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

// Puts back one step. Each is a best effort: a step that cannot be undone
// leaves its file where it is (or in the trash) and the steps before it are
// still undone.
void undo(const JournalStep& s, const fs::path& game, const fs::path& data) {
  const fs::path& root = s.root == "game" ? game : data;
  const fs::path& to_root = s.to_root == "game" ? game : data;
  using platform::EntryKind;
  if (s.op == "mkdir") {
    // A copy killed half-way leaves its temporary file here.
    if (is_kind(root, rel(s.path), EntryKind::kDir))
      platform::remove_stale_temp_files(root / rel(s.path));
    (void)platform::remove_empty_dir_beneath(root, rel(s.path));
  } else if (s.op == "create") {
    if (is_kind(root, rel(s.path), EntryKind::kFile))
      (void)platform::remove_beneath(root, rel(s.path));
  } else if (s.op == "move") {
    auto to = platform::stat_beneath(to_root, rel(s.to_path));
    if (!to || to->kind == EntryKind::kMissing) return;  // never moved
    if (!is_kind(root, rel(s.path), EntryKind::kMissing)) return;
    make_parents(root, rel(s.path));
    (void)platform::rename_beneath(to_root, rel(s.to_path), root, rel(s.path));
  } else if (s.op == "overwrite") {
    if (!is_kind(to_root, rel(s.to_path), EntryKind::kFile)) return;
    auto target = platform::stat_beneath(root, rel(s.path));
    if (!target || target->kind == EntryKind::kLink || target->kind == EntryKind::kDir) return;
    (void)platform::copy_file_beneath(to_root, rel(s.to_path), root, rel(s.path),
                                      platform::temp_file_name(rel(s.path).filename().string()),
                                      true);
  } else if (s.op == "restore") {
    fs::path temp = rel(s.path).parent_path() / rel(s.to_path);
    if (is_kind(root, temp, EntryKind::kFile)) (void)platform::remove_beneath(root, temp);
    if (is_kind(root, rel(s.path), EntryKind::kFile))
      (void)platform::remove_beneath(root, rel(s.path));
  } else if (s.op == "rmdir") {
    make_parents(root, rel(s.path));
    (void)platform::make_dir_beneath(root, rel(s.path));
  }
}

// What commits: the dropped files go, and the folders named go when empty.
// The registry already holds the result, so a file that cannot go is only
// left behind, not an error.
void complete(const std::vector<JournalStep>& steps, const fs::path& game, const fs::path& data) {
  for (const JournalStep& s : steps) {
    const fs::path& root = s.root == "game" ? game : data;
    if (s.op == "drop" && is_kind(root, rel(s.path), platform::EntryKind::kFile))
      (void)platform::remove_beneath(root, rel(s.path));
  }
  platform::remove_tree_beneath(game, rel(kGameTrash));
  platform::remove_tree_beneath(data, rel(kDataTrash));
  for (const JournalStep& s : steps) {
    if (s.op != "tidy") continue;
    const fs::path& root = s.root == "game" ? game : data;
    remove_empty_folders(root, rel(s.path));
    // A file that belongs with the folder goes when the folder went.
    const fs::path& to_root = s.to_root == "game" ? game : data;
    if (!s.to_path.empty() && is_kind(root, rel(s.path), platform::EntryKind::kMissing) &&
        is_kind(to_root, rel(s.to_path), platform::EntryKind::kFile))
      (void)platform::remove_beneath(to_root, rel(s.to_path));
  }
}

// Not flushed: a journal that outlives a power cut is judged again by the
// registry, and forcing the disk here would also wait for every deletion
// made just before.
void end_journal(const fs::path& data) { (void)platform::remove_beneath(data, rel(kJournalName)); }

void roll_back_steps(const std::vector<JournalStep>& steps, const fs::path& game,
                     const fs::path& data) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) undo(*it, game, data);
  // Whatever could not be put back stays in the trash rather than being lost.
  (void)platform::remove_empty_dir_beneath(game, rel(kGameTrash));
  (void)platform::remove_empty_dir_beneath(data, rel(kDataTrash));
  for (const JournalStep& s : steps)
    if (s.op == "tidy") remove_empty_folders(s.root == "game" ? game : data, rel(s.path));
}

}  // namespace

void test_crash_point(std::size_t steps, bool saved) {
  static const std::string when = [] {
    const char* v = std::getenv("QMM_TEST_CRASH_AFTER_STEPS");
    return std::string(v ? v : "");
  }();
  if (when.empty()) return;
  if (when == "saved" ? saved : !saved && steps >= std::strtoul(when.c_str(), nullptr, 10))
    std::_Exit(86);
}

Result<WriterLock> lock_data_folder(const AppHandle& app, int wait_ms) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  if (!platform::is_dir(*data)) return WriterLock{};
  // Test hook: a shorter wait, so that tests of the busy answer stay quick.
  if (const char* v = std::getenv("QMM_TEST_LOCK_WAIT_MS"); v && *v) wait_ms = std::atoi(v);
  auto lock = platform::FileLock::acquire(*data / kLockName, wait_ms);
  if (!lock) return lock.failure();
  if (!*lock) return std::unexpected(std::string(kBusyText));
  return WriterLock{std::move(*lock)};
}

Result<OperationJournal> OperationJournal::begin(const AppHandle& app, std::string_view kind,
                                                 std::string_view id, const fs::path& game) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  OperationJournal j;
  j.data_ = *data;
  j.game_ = game;
  auto file = platform::OutputFile::create_beneath(j.data_, rel(kJournalName));
  if (!file) return file.failure();
  j.file_.emplace(std::move(*file));
  // The first line also names the game folder, so that a later start puts
  // things back there whatever the settings say by then.
  JournalStep head{"begin", std::string(kind), platform::path_text(game), "", std::string(id)};
  std::string line = json::write(head, json::Style::Compact) + "\n";
  Status written = j.file_->write(line.data(), line.size());
  if (written) written = j.file_->sync();
  if (written) written = platform::sync_dir_entries(j.data_);
  if (!written) {
    j.file_.reset();
    end_journal(j.data_);
    return written.failure();
  }
  return j;
}

Status OperationJournal::note(JournalStep step, bool flush) {
  std::string line = json::write(step, json::Style::Compact) + "\n";
  steps_.push_back(std::move(step));
  Status written = file_->write(line.data(), line.size());
  if (written && flush) written = file_->sync();
  test_crash_point(steps_.size());
  return written;
}

Result<std::string> OperationJournal::trash_name(std::string_view root) {
  bool& made = root == "game" ? game_trash_ : data_trash_;
  std::string_view trash = root == "game" ? kGameTrash : kDataTrash;
  if (!made) {
    if (is_kind(folder(root), rel(trash), platform::EntryKind::kMissing)) {
      if (auto noted = note({"mkdir", std::string(root), std::string(trash), "", ""}); !noted)
        return noted.failure();
      if (auto mk = platform::make_dir_beneath(folder(root), rel(trash)); !mk) return mk.failure();
    } else if (!is_kind(folder(root), rel(trash), platform::EntryKind::kDir)) {
      return std::unexpected(
          platform::io_error_text(std::make_error_code(std::errc::not_a_directory)));
    }
    made = true;
  }
  return std::string(trash) + "/" + std::to_string(next_trash_++);
}

void OperationJournal::roll_back() {
  file_.reset();
  roll_back_steps(steps_, game_, data_);
  end_journal(data_);
}

void OperationJournal::finish() {
  test_crash_point(steps_.size(), true);
  file_.reset();
  complete(steps_, game_, data_);
  end_journal(data_);
}

Status recover_interrupted_operation(const AppHandle& app) {
  auto data = resolve_app_data_dir(app);
  if (!data) return data.failure();
  auto st = platform::stat_beneath(*data, rel(kJournalName));
  if (!st) return st.failure();
  if (st->kind == platform::EntryKind::kMissing) return {};
  if (st->kind != platform::EntryKind::kFile) {
    end_journal(*data);  // a link or a folder is no journal of ours
    return {};
  }
  auto text = platform::read_file_beneath(*data, rel(kJournalName));
  if (!text) return text.failure();
  std::vector<JournalStep> steps;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // a line cut short: its step was never taken
    auto step = json::read_text<JournalStep>(std::string_view(*text).substr(at, end - at));
    if (!step) break;
    steps.push_back(std::move(*step));
    at = end + 1;
  }
  if (steps.empty() || steps[0].op != "begin") {
    end_journal(*data);  // nothing was done before the first line was whole
    return {};
  }
  const JournalStep head = steps.front();
  steps.erase(steps.begin());
  fs::path game = platform::path_from_text(head.path);
  platform::BeneathFolderCache folders;

  // The registry tells whether the commit landed before the process died.
  bool committed = false;
  auto commit = std::find_if(steps.begin(), steps.end(),
                             [](const JournalStep& s) { return s.op == "commit"; });
  if (commit != steps.end()) {
    auto registry = load_registry(app);
    if (!registry) return registry.failure();
    auto record = std::find_if(registry->mods.begin(), registry->mods.end(),
                               [&](const InstalledRecord& r) { return r.id == head.to_path; });
    if (head.root == "loader")
      committed = true;  // no registry: the commit line is the result
    else if (head.root == "install")
      committed = record != registry->mods.end() &&
                  format_rfc3339_utc(record->installedAt) == commit->to_path;
    else
      committed = record == registry->mods.end();
  }
  if (committed)
    complete(steps, game, *data);
  else
    roll_back_steps(steps, game, *data);
  end_journal(*data);
  return {};
}

}  // namespace manager
