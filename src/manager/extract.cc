#include "manager/extract.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/path_components.h"
#include "common/result.h"
#include "common/utf8.h"
#include "listing/mod_id.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace manager {
namespace {

// Large enough that a big file takes few writes; allocated once per zip.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kMaxPathBytes = 4096;
// The longest name one folder takes, in bytes, on the file systems a game
// folder lives on here.
constexpr std::size_t kMaxNameBytes = 255;

using paths::ComponentKind;

// The first component of a safe name, if it is a normal one.
std::optional<std::string_view> first_normal_component(std::string_view name) {
  std::vector<paths::Component> parts = paths::split_components(name);
  if (parts.empty() || parts[0].kind != ComponentKind::kNormal) return std::nullopt;
  return parts[0].text;
}

// `path`'s components joined with '/' (separators normalised, inner "."
// gone); empty when the path names no file at all.
std::string normalized(std::string_view path) {
  std::string out;
  bool has_name = false;
  for (const paths::Component& c : paths::split_components(path)) {
    if (!out.empty()) out += '/';
    out += c.text;
    has_name |= c.kind == ComponentKind::kNormal;
  }
  return has_name ? out : std::string();
}

std::string join_nonempty(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Copies the entry in writes of a full buffer (the decoders hand out less
// at a time) into `out`.
Status write_entry(zip::EntryReader& reader, platform::OutputFile& out, std::span<char> buf) {
  for (bool end = false; !end;) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      auto n = reader.read(buf.data() + filled, buf.size() - filled);
      if (!n) return n.failure();
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    if (auto w = out.write(buf.data(), filled); !w) return w;
  }
  return {};
}

// Writes a file's bytes into the file opened for them.
using WriteBytes = std::function<Status(platform::OutputFile&)>;

// Creates the file at `relative`, or replaces the one there. A new file is
// answered open, its bytes written but not waited for. An existing file is
// never changed in place: the bytes go to a temporary file beside it, which
// takes its permission bits (as writing in place would have kept them) and,
// once on the disk, its name, so that a failure (a full disk, a damaged
// entry) leaves it as it was, and other hard links to it keep their bytes;
// nothing is answered then.
Result<std::optional<platform::OutputFile>> create_or_replace_file(
    const std::filesystem::path& game_dir, const std::filesystem::path& relative,
    const WriteBytes& write_bytes) {
  auto fresh = platform::OutputFile::create_new_beneath(game_dir, relative);
  if (fresh) {
    if (auto ok = write_bytes(*fresh); !ok) return ok.failure();
    return std::optional<platform::OutputFile>(std::move(*fresh));
  }
  if (fresh.error() != platform::io_error_text(std::make_error_code(std::errc::file_exists)))
    return fresh.failure();
  auto existing = platform::stat_beneath(game_dir, relative);
  if (!existing) return existing.failure();
  switch (existing->kind) {
    case platform::EntryKind::kFile:
      break;
    case platform::EntryKind::kDir:
      return std::unexpected(
          platform::io_error_text(std::make_error_code(std::errc::is_a_directory)));
    case platform::EntryKind::kLink:
      return std::unexpected(
          platform::io_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    default:  // a pipe, a socket or a device
      return std::unexpected(std::string(platform::kNotRegularFileText));
  }
  std::filesystem::path temp =
      relative.parent_path() / platform::temp_file_name(relative.filename().string());
  auto out = platform::OutputFile::create_new_beneath(game_dir, temp);
  if (!out) return out.failure();
  Status ok = out->set_mode(existing->mode);
  if (ok) ok = write_bytes(*out);
  // Its last bytes may still fail to reach the disk: that is seen before
  // the name is taken.
  if (ok) ok = out->wait_written();
  if (ok) ok = out->close();
  if (ok) ok = platform::rename_beneath(game_dir, temp, game_dir, relative);
  if (!ok) {
    (void)platform::remove_beneath(game_dir, temp);
    return ok.failure();
  }
  return std::optional<platform::OutputFile>();
}

// The files of one extraction, written and put on the disk by threads of
// their own while the extraction goes on reading the zip. Creating a file
// and starting its write-out each cost a request to the file system and
// the disk (on some disks, virtual ones above all, more than writing the
// bytes did); spread over a few threads they overlap. A small file is
// handed over as its bytes, read whole from the zip, and created by the
// thread; a large one is written by the extraction and handed over open.
// Files stay open until their write-out is waited for, so the wait needs
// no second open. A bounded number of files (and so of bytes) are handed
// over at a time. Without threads (none could be made) the extraction does
// each batch itself.
class FileWriter {
 public:
  // Files up to this size are handed over as their bytes.
  static constexpr std::uint64_t kMaxBytesHandedOver = 64 * 1024;

  explicit FileWriter(std::filesystem::path game_dir) : game_dir_(std::move(game_dir)) {
    try {
      for (std::size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      stop_workers();  // those made so far go too: the batches are written here
    }
  }
  // An extraction that ends early: the files not made yet never are, and
  // those made are closed unwaited.
  ~FileWriter() {
    filling_.clear();
    fail("the extraction ended");  // stops the threads' work; never answered
    stop_workers();
  }

  // Takes over a file written (and still open) or to be written with
  // `bytes`. Answers the first failure seen so far, if any.
  Status add(platform::OutputFile file) { return add(Job{std::move(file), {}, {}}); }
  Status add(std::filesystem::path relative, std::string bytes) {
    return add(Job{std::nullopt, std::move(relative), std::move(bytes)});
  }

  // Waits until every file taken over is written and on the disk (or one
  // failed); the writer takes no more files after this.
  Status wait_all() {
    Status handed = hand_over();
    stop_workers();
    return handed ? failure() : handed;
  }

  // Waits until every file taken over so far is written and on the disk.
  Status wait_written() {
    if (Status handed = hand_over(); !handed) return handed;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return (queued_.empty() && busy_ == 0) || !failure_.empty(); });
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
  }

 private:
  struct Job {
    std::optional<platform::OutputFile> file;  // written already when set
    std::filesystem::path relative;
    std::string bytes;
  };
  using Batch = std::vector<Job>;
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kWorkers = 3;
  // Batches waiting for a thread. At most (kMaxQueued + kWorkers + 1) *
  // kBatch files are open or held as bytes at once.
  static constexpr std::size_t kMaxQueued = kWorkers;

  Status add(Job job) {
    filling_.push_back(std::move(job));
    if (filling_.size() < kBatch) return failure();
    return hand_over();
  }

  Status hand_over() {
    if (filling_.empty()) return failure();
    Batch batch = std::move(filling_);
    filling_.clear();  // moved from: empty for sure
    if (workers_.empty()) {
      write_out(batch);
      return failure();
    }
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return queued_.size() < kMaxQueued || !failure_.empty(); });
      if (!failure_.empty()) return std::unexpected(failure_);
      queued_.push_back(std::move(batch));
    }
    work_.notify_one();
    return {};
  }

  Status failure() {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
  }

  void fail(const std::string& error) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = error;
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    work_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

  // Creates the files still to be written, starts every file's write-out,
  // then waits for each in turn: by then the first ones are mostly written.
  // Once a failure is seen, the rest are closed unwaited (or never made),
  // the extraction failing anyway.
  void write_out(Batch& batch) {
    for (Job& job : batch) {
      if (!failure()) break;
      if (job.file) continue;
      auto written = create_or_replace_file(
          game_dir_, job.relative,
          [&](platform::OutputFile& out) { return out.write(job.bytes.data(), job.bytes.size()); });
      if (!written) {
        fail(written.error());
        break;
      }
      job.file = std::move(*written);
      job.bytes = std::string();
    }
    if (failure()) {
      for (Job& job : batch)
        if (job.file) job.file->start_writeback();
      for (Job& job : batch) {
        if (!job.file) continue;
        Status waited = job.file->wait_written();
        if (Status closed = job.file->close(); waited && !closed) waited = closed;
        if (!waited) {
          fail(waited.error());
          break;
        }
      }
    }
    batch.clear();
  }

  void work() {
    platform::BeneathFolderCache folders;  // this thread's own
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queued_.empty() || done_; });
        if (queued_.empty()) return;
        batch = std::move(queued_.front());
        queued_.pop_front();
        ++busy_;
      }
      room_.notify_all();
      write_out(batch);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      room_.notify_all();
    }
  }

  const std::filesystem::path game_dir_;
  Batch filling_;  // the extraction's own, not shared
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Batch> queued_;
  std::size_t busy_ = 0;  // batches being written
  bool done_ = false;
  std::string failure_;
  std::vector<std::thread> workers_;
};

}  // namespace

std::optional<std::string> strip_leading_component(std::string_view path, std::string_view name) {
  return paths::strip_leading_component(path, name);
}

namespace {

// Where each entry of one archive goes: the layout is read once from the
// whole archive, then each entry's place follows from its name.
struct Layout {
  bool game_root = false;
  std::string folder;  // the plug-in folder when not game-root

  std::string install_root() const { return game_root ? "game-root" : "BepInEx/plugins/" + folder; }

  // The entry's path relative to the game folder ('/'-separated); empty when
  // it is not written (a folder entry, a name that would leave the folder).
  std::string target(const zip::Entry& e) const {
    if (e.is_dir) return {};
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // A NUL would cut the name short in the file system: never written.
    if (name.find('\0') != std::string::npos || paths::has_parent_or_absolute_component(name))
      return {};
    if (game_root) return normalized(name);
    std::string inner;
    auto under_bepinex = paths::strip_leading_component(name, "BepInEx");
    auto under_plugins =
        under_bepinex ? paths::strip_leading_component(*under_bepinex, "plugins") : std::nullopt;
    if (under_plugins) {
      inner = *under_plugins;
    } else if (auto p = paths::strip_leading_component(name, "plugins")) {
      inner = *p;
    } else {
      inner = name;
    }
    if (auto p = paths::strip_leading_component(inner, folder)) inner = *p;
    inner = normalized(inner);
    if (inner.empty()) return {};  // nothing but "." left: no file to write
    return join_nonempty({"BepInEx", "plugins", folder, inner});
  }
};

// Checks every entry's header and method and reads the layout. Errors:
// the reader's text, "Zip archive is empty".
Result<Layout> read_layout(const zip::Archive& archive, std::string_view mod_id) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    if (auto ok = archive.check_entry(i); !ok) return ok.failure();
    const zip::Entry& e = archive.entry(i);
    if (e.is_dir || !e.enclosed_name) continue;
    files.push_back(*e.enclosed_name);
  }
  if (files.empty()) return std::unexpected("Zip archive is empty");

  Layout layout;
  layout.game_root = std::any_of(files.begin(), files.end(), [](const std::string& name) {
    auto first = first_normal_component(name);
    return first && text::ascii_iequals(*first, "BepInEx");
  });
  if (!layout.game_root) {
    std::optional<std::string_view> common;
    bool single = true;
    for (const std::string& name : files) {
      auto first = first_normal_component(name);
      if (!first || (common && *common != *first)) {
        single = false;
        break;
      }
      common = first;
    }
    layout.folder = single && common ? std::string(*common) : mod_slug(mod_id);
    if (text::ascii_iequals(layout.folder, "plugins")) layout.folder = mod_slug(mod_id);
  }
  return layout;
}

// Whether every entry the layout writes has names the file system takes:
// none longer than a folder takes, and (below `game_dir`, when given) a
// whole path within the system's limit. Checked before anything is
// written, so that no name is noted or made that can never exist.
Status check_names(const zip::Archive& archive, const Layout& layout,
                   const std::filesystem::path* game_dir) {
  const Status too_long =
      std::unexpected(platform::io_error_text(std::make_error_code(std::errc::filename_too_long)));
  for (std::size_t i = 0; i < archive.size(); ++i) {
    std::string relative = layout.target(archive.entry(i));
    if (relative.empty()) continue;
    for (const paths::Component& c : paths::split_components(relative))
      if (c.text.size() > kMaxNameBytes) return too_long;
    if (game_dir &&
        (*game_dir / platform::path_from_text(relative)).native().size() >= kMaxPathBytes)
      return too_long;
  }
  return {};
}

Result<zip::Archive> open_mod_zip(const std::filesystem::path& zip_path) {
  auto file = platform::InputFile::open(zip_path);
  if (!file) return std::unexpected("Failed to open zip: " + file.error());
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) return std::unexpected("Invalid zip: " + archive.error());
  return archive;
}

ExtractResult sorted_result(const Layout& layout, std::vector<std::string> written) {
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  return ExtractResult{layout.install_root(), std::move(written)};
}

}  // namespace

Result<ExtractResult> check_mod_zip(const std::filesystem::path& zip_path,
                                    std::string_view mod_id) {
  auto archive = open_mod_zip(zip_path);
  if (!archive) return archive.failure();
  auto layout = read_layout(*archive, mod_id);
  if (!layout) return layout.failure();
  if (auto named = check_names(*archive, *layout, nullptr); !named) return named.failure();
  std::vector<std::string> would_write;
  std::vector<char> buffer(kCopyBufferSize);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    std::string relative = layout->target(archive->entry(i));
    if (relative.empty()) continue;
    auto reader = archive->open_entry(i);
    if (!reader) return reader.failure();
    // Read to the end, where the checksum is compared.
    for (;;) {
      auto n = reader->read(buffer.data(), buffer.size());
      if (!n) return n.failure();
      if (*n == 0) break;
    }
    would_write.push_back(std::move(relative));
  }
  return sorted_result(*layout, std::move(would_write));
}

Result<ExtractResult> extract_mod_zip(const std::filesystem::path& zip_path,
                                      const std::filesystem::path& game_dir,
                                      std::string_view mod_id, const BeforeWrite& before_write) {
  auto archive = open_mod_zip(zip_path);
  if (!archive) return archive.failure();
  // First pass: every entry must be readable.
  auto layout = read_layout(*archive, mod_id);
  if (!layout) return layout.failure();
  if (auto named = check_names(*archive, *layout, &game_dir); !named) return named.failure();

  // Second pass: write every file entry whose name stays inside, walking
  // from the folders already opened (a caller's cache, if any, is shared).
  platform::BeneathFolderCache folders;
  std::vector<std::string> written;
  std::unordered_set<std::string> made;  // folders known to exist
  std::vector<char> buffer(kCopyBufferSize);
  std::unordered_set<std::string> targets;  // to see a name the zip gives twice
  FileWriter writer(game_dir);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    std::string relative = layout->target(archive->entry(i));
    if (relative.empty()) continue;

    std::filesystem::path target = game_dir / platform::path_from_text(relative);
    bool nothing_there = true;
    if (before_write) {
      const zip::Entry& e = archive->entry(i);
      auto found = before_write(relative, target, EntryFacts{e.uncompressed_size, e.crc32, i});
      if (!found) return found.failure();
      nothing_there = *found;
    }
    // Folders are made and the file opened one name at a time from the game
    // folder, never through a link. (The system's limit on a whole path was
    // checked with the names, though they are opened one at a time: a
    // player could not reach the file otherwise.)
    std::filesystem::path rel_path;
    for (const std::filesystem::path& part : platform::path_from_text(relative))
      if (part != ".") rel_path /= part;
    std::filesystem::path sofar;
    for (const std::filesystem::path& part : rel_path.parent_path()) {
      sofar /= part;
      if (made.contains(sofar.native())) continue;
      if (auto ok = platform::make_dir_beneath(game_dir, sofar); !ok) return ok.failure();
      made.insert(sofar.native());
    }
    // The later of two entries of one name wins, as it would written in
    // order: the earlier one is on the disk first.
    bool again = !targets.insert(relative).second;
    if (again)
      if (auto ok = writer.wait_written(); !ok) return ok.failure();
    // Checked in the first pass: opening reads no header again.
    auto reader = archive->open_entry(i);
    if (!reader) return reader.failure();
    if (nothing_there && !again &&
        archive->entry(i).uncompressed_size <= FileWriter::kMaxBytesHandedOver) {
      // Read to its end here, where the checksum is compared.
      std::string bytes;
      bytes.reserve(archive->entry(i).uncompressed_size);
      for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        if (!n) return n.failure();
        if (*n == 0) break;
        bytes.append(buffer.data(), *n);
      }
      if (auto ok = writer.add(std::move(rel_path), std::move(bytes)); !ok) return ok.failure();
    } else {
      auto file = create_or_replace_file(game_dir, rel_path, [&](platform::OutputFile& out) {
        return write_entry(*reader, out, buffer);
      });
      if (!file) return file.failure();
      if (*file)
        if (auto ok = writer.add(std::move(**file)); !ok) return ok.failure();
    }
    written.push_back(std::move(relative));
  }

  if (auto ok = writer.wait_all(); !ok) return ok.failure();
  return sorted_result(*layout, std::move(written));
}

}  // namespace manager
