#include "manager/journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "manager/game_files.h"
#include "manager/recovery.h"
#include "manager/roll_back.h"
#include "manager/settings.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockName = "operation.lock";
// No line this program writes comes near it: two paths and a few words.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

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

}  // namespace

// Forcing the disk here would also wait for every deletion made just before.
void end_journal(const fs::path& data) {
  (void)platform::remove_beneath(data, rel_path(kJournalName));
}

void cut_journal(const fs::path& data, std::uint64_t size) {
  (void)platform::truncate_beneath(data, rel_path(kJournalName), size);
}

std::string journal_text(const fs::path& data) {
  return platform::path_text(data / rel_path(kJournalName));
}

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
    std::string name = new_marker_name(root == "game" ? kOperationMarkerPrefix : kDataTrashPrefix);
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
  complete_steps(steps_, game_, data_);
  end_journal(data_);
}

}  // namespace manager
