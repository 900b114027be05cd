// The platform layer for Linux (and other POSIX systems).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/utf8.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

Status errno_status(int code) { return std::unexpected(io_error_text(code)); }

// Retries a system call interrupted by a signal.
template <class F>
auto retry_eintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

Status write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = retry_eintr([&] { return ::write(fd, p, len); });
    if (n < 0) return errno_status(errno);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Status close_fd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return errno_status(errno);
  return {};
}

// Copies what is left to read from `in` to `out`, `chunk` bytes at a time;
// closes neither.
Status copy_fd(int in, int out, std::size_t chunk) {
  std::vector<char> buf(chunk);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) return errno_status(errno);
    if (n == 0) return {};
    if (Status written = write_all(out, buf.data(), static_cast<std::size_t>(n)); !written)
      return written;
  }
}

// Everything left to read from `fd`, which is closed either way; `size_hint`
// bytes are reserved first. More than `max_bytes` fails with EFBIG.
Result<std::string> read_to_end_and_close(int fd, std::size_t size_hint,
                                          std::uint64_t max_bytes = UINT64_MAX) {
  std::string out;
  if (size_hint > max_bytes) size_hint = 0;
  out.reserve(size_hint);
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error_text(err));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return std::unexpected(io_error_text(EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Opens `path` (links followed) for reading only when it is a regular file.
// O_NONBLOCK keeps the open itself from waiting for a writer when a FIFO
// stands there; the type is checked on the open file, so nothing swapped in
// after a check can pass, and blocking reads are restored afterwards. A pipe
// or a device (a link to /dev/zero, say) would otherwise hang the caller or
// never end.
Result<int> open_regular_file(const Path& path, struct stat& st) {
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) {
    // A socket cannot be opened at all ("No such device or address"); it is
    // refused as the other kinds are.
    const int err = errno;
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode))
      return std::unexpected(std::string(kNotRegularFileText));
    return std::unexpected(io_error_text(err));
  }
  std::string failure;
  if (::fstat(fd, &st) != 0)
    failure = io_error_text(errno);
  else if (S_ISDIR(st.st_mode))
    failure = io_error_text(EISDIR);
  else if (!S_ISREG(st.st_mode))
    failure = std::string(kNotRegularFileText);
  else if (int flags = ::fcntl(fd, F_GETFL);
           flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    failure = io_error_text(errno);
  if (!failure.empty()) {
    ::close(fd);
    return std::unexpected(std::move(failure));
  }
  return fd;
}

// kNotRegularFileText as the player sees it, naming the path that was to be
// read or saved: "'<path>' is not a regular file".
std::string not_regular_file_text(const Path& path) {
  return "'" + path_text(path) + "' is not a regular file";
}

// The last component of a path written with '/' or '\' separators.
std::string_view last_component(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool read_small_file(const std::string& path, std::string& out, std::size_t limit) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string io_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string io_error_text(const std::error_code& ec) { return io_error_text(ec.value()); }

ErrorCause error_cause(std::string_view error_text) {
  constexpr std::string_view kMark = " (os error ";
  const std::size_t at = error_text.rfind(kMark);
  if (at == std::string_view::npos || !error_text.ends_with(')')) return ErrorCause::kOther;
  const std::string_view digits =
      error_text.substr(at + kMark.size(), error_text.size() - 1 - at - kMark.size());
  int code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return ErrorCause::kOther;
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return ErrorCause::kNoSpace;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
    case EIO:
      return ErrorCause::kGone;
    case EPERM:
    case EACCES:
    case EROFS:
      return ErrorCause::kNotPermitted;
    default:
      return ErrorCause::kOther;
  }
}

std::string path_text(const Path& path) { return text::repair_utf8(path.native()); }

Path path_from_text(std::string_view utf8) { return Path(std::string(utf8)); }

std::optional<Path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return Path(home);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return Path(pw->pw_dir);
  return std::nullopt;
}

std::optional<Path> user_data_dir() {
  // Relative values are ignored, as the XDG base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return Path(xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

bool is_file(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_missing(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool exists_no_follow(const Path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<FileIdentity> file_identity(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_text(errno));
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Result<std::vector<DirEntry>> list_dir(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(io_error_text(errno));
  std::vector<DirEntry> entries;
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(io_error_text(err));
      return entries;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = Path(std::string(name));
    // An entry gone (or unreadable) between the listing and its attributes
    // is left out rather than reported with made-up ones.
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_file = S_ISREG(st.st_mode);
    entry.is_symlink = S_ISLNK(st.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
  }
}

Result<Path> canonical(const Path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(io_error_text(errno));
  Path out(resolved);
  std::free(resolved);
  return out;
}

Status create_dirs(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

Status copy_file(const Path& from, const Path& to) {
  auto in = InputFile::open(from);
  if (!in) return in.failure();
  auto out = OutputFile::create(to);
  if (!out) return out.failure();
  std::vector<char> buf(1 << 16);
  for (std::uint64_t offset = 0;;) {
    auto n = in->read_at(offset, buf.data(), buf.size());
    if (!n) return n.failure();
    if (*n == 0) break;
    if (auto w = out->write(buf.data(), *n); !w) return w;
    offset += *n;
  }
  return out->close();
}

Status rename_path(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status(errno);
  return {};
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return errno_status(errno);
  return {};
}

Status remove_empty_dir(const Path& path) {
  if (::rmdir(path.c_str()) != 0) return errno_status(errno);
  return {};
}

Status rename_no_replace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return errno_status(err);
  // A file system without the flag: a hard link never replaces anything.
  if (::link(from.c_str(), to.c_str()) != 0) return errno_status(errno);
  ::unlink(from.c_str());
  return {};
}

Status copy_file_durable(const Path& from, const Path& to, bool replace) {
  // A pipe or a device in the source's place would hold the copy for ever or
  // fill the disk.
  struct stat st;
  auto opened = open_regular_file(from, st);
  if (!opened) return std::move(opened).failure();
  int in = *opened;
  Path temp = to.parent_path() / temp_file_name(to.filename().native());
  int out = retry_eintr(
      [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
  if (out < 0) {
    int err = errno;
    ::close(in);
    return errno_status(err);
  }
  Status status = copy_fd(in, out, std::size_t{1} << 20);
  ::close(in);
  if (status && ::fsync(out) != 0) status = errno_status(errno);
  if (Status closed = close_fd(out); status && !closed) status = closed;
  if (status) {
    if (replace) {
      if (::rename(temp.c_str(), to.c_str()) != 0) status = errno_status(errno);
    } else {
      status = rename_no_replace(temp, to);
    }
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // Make the new name itself durable; a failure here changes nothing.
  Path dir = to.parent_path();
  int dfd = retry_eintr(
      [&] { return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return status;
}

Result<std::string> read_file(const Path& path, std::uint64_t max_bytes) {
  struct stat st;
  auto fd = open_regular_file(path, st);
  if (!fd) {
    if (fd.error() == kNotRegularFileText) return std::unexpected(not_regular_file_text(path));
    return std::move(fd).failure();
  }
  const std::string too_large =
      "'" + path_text(path) + "' is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return std::unexpected(too_large);
  }
  // The file may still grow while it is read; the bound holds all the same.
  auto bytes = read_to_end_and_close(*fd, static_cast<std::size_t>(st.st_size), max_bytes);
  if (!bytes && bytes.error() == io_error_text(EFBIG)) return std::unexpected(too_large);
  return bytes;
}

Result<std::string> read_text_file(const Path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (bytes && !text::is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8Text));
  return bytes;
}

Result<std::optional<std::string>> read_text_file_or_none(const Path& path,
                                                          std::uint64_t max_bytes) {
  auto text = read_text_file(path, max_bytes);
  if (text) return std::optional(std::move(*text));
  // What the failure means is told by what is there once it failed.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(not_regular_file_text(path));
  }
  return std::move(text).failure();
}

Status write_file(const Path& path, std::string_view bytes) {
  auto out = OutputFile::create(path);
  if (!out) return out.failure();
  if (auto w = out->write(bytes.data(), bytes.size()); !w) return w;
  return out->close();
}

namespace {

// The most links one name may lead through, as the system counts them: one
// more fails with "Too many levels of symbolic links" (a loop does so too).
constexpr int kMaxLinksFollowed = 40;

// Follows `path` through symbolic links to the name that holds the file
// itself, which may not exist yet (the end of a link that leads to nothing).
Result<Path> follow_links(const Path& path) {
  Path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (hops == kMaxLinksFollowed) return std::unexpected(io_error_text(ELOOP));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(io_error_text(errno));
    if (static_cast<std::size_t>(n) >= target.size())
      return std::unexpected(io_error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    Path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

// Flushes a folder's entries (a rename in it) to disk.
Status sync_dir(const Path& dir) {
  int fd = retry_eintr(
      [&] { return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno_status(errno);
  Status status;
  if (::fsync(fd) != 0 && errno != EINVAL) status = errno_status(errno);
  ::close(fd);
  return status;
}

// The process id in a name of temp_file_name's form, or none.
std::optional<pid_t> temp_file_pid(std::string_view name) {
  auto mark = name.rfind(kTempFileMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempFileMark.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 == rest.size())
    return std::nullopt;
  auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  long long pid = std::stoll(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string temp_file_name(std::string_view name) {
  std::random_device rd;
  return std::string(name) + std::string(kTempFileMark) + std::to_string(::getpid()) + "-" +
         std::to_string(rd());
}

int remove_stale_temp_files(const Path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return 0;
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_file) continue;
    auto pid = temp_file_pid(entry.name.native());
    if (!pid) continue;
    // Another running copy of the program may be writing it right now.
    const bool gone = *pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH);
    if (gone && ::unlink((dir / entry.name).c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_file_atomic(const Path& link_or_file, std::string_view bytes) {
  // A link stays a link: the file at the end of its chain is what gets
  // replaced, or made there when nothing is there yet (a link into a synced
  // folder, saved for the first time). That file's folder must exist.
  auto resolved = follow_links(link_or_file);
  if (!resolved) return resolved.failure();
  const Path& path = *resolved;
  // Only a regular file is replaced, or made where nothing is: the rename
  // would put a file in the place of a device (as root, /dev/zero itself), a
  // pipe or a socket. A file marked read-only (no write bit at all) is never
  // replaced, even by a privileged user, as writing it in place would be
  // refused. Gives the permission bits of the file there, to keep them.
  auto look = [&]() -> Result<std::optional<mode_t>> {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(io_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_text(link_or_file));
    if ((st.st_mode & 0222) == 0) return std::unexpected(io_error_text(EACCES));
    if (::access(path.c_str(), W_OK) != 0) return std::unexpected(io_error_text(errno));
    return st.st_mode & 07777;
  };
  if (auto first = look(); !first) return first.failure();
  Path temp = path.parent_path() / temp_file_name(path.filename().native());
  int fd = retry_eintr(
      [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
  if (fd < 0) return errno_status(errno);
  Status status = write_all(fd, bytes.data(), bytes.size());
  // Looked at again once the bytes are written: something else may have
  // taken the file's place, or its permissions changed, meanwhile.
  if (status) {
    if (auto mode = look(); !mode)
      status = mode.failure();
    else if (*mode)
      ::fchmod(fd, **mode);
  }
  if (status && ::fsync(fd) != 0) status = errno_status(errno);
  if (Status closed = close_fd(fd); status && !closed) status = closed;
  // The last look at the kind of what is there, with nothing between it and
  // the rename, so that a pipe or a device put there before it is never
  // replaced.
  if (status) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) status = std::unexpected(not_regular_file_text(link_or_file));
    } else if (errno != ENOENT) {
      status = errno_status(errno);
    }
  }
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = errno_status(errno);
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // The content is on disk; the new name is once the folder is too. The
  // file is replaced by now, so a failure here is not reported as one.
  (void)sync_dir(path.parent_path());
  return {};
}

// ---- Files confined to a folder ----

namespace {

// Opens the folder that holds the last name of `relative` below `dir`,
// following no link on the way, and gives that last name in `leaf`.
Result<int> open_parent_beneath(const Path& dir, const Path& relative, std::string& leaf) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
      return std::unexpected(io_error_text(EINVAL));
    names.push_back(name);
  }
  if (names.empty() || relative.is_absolute()) return std::unexpected(io_error_text(EINVAL));
  int fd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(io_error_text(errno));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = retry_eintr([&] {
      return ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(io_error_text(err));
    fd = next;
  }
  leaf = names.back();
  return fd;
}

// The folders opened by the *_beneath functions while a BeneathFolderCache
// lives on this thread, by "<dir>\0<relative folder>".
struct FolderCache {
  std::unordered_map<std::string, int> fds;
  void clear() {
    for (auto& [key, fd] : fds) ::close(fd);
    fds.clear();
  }
};
thread_local FolderCache* active_cache = nullptr;
constexpr std::size_t kMaxCachedFolders = 4096;

// The parent folder of `relative`, opened beneath `dir` (from the cache when
// one is active), closed on scope exit unless the cache keeps it.
struct ParentDir {
  int fd = -1;
  bool borrowed = false;
  std::string leaf;
  ParentDir() = default;
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  ~ParentDir() {
    if (fd >= 0 && !borrowed) ::close(fd);
  }
  Status open(const Path& dir, const Path& relative) {
    if (!active_cache) {
      auto parent = open_parent_beneath(dir, relative, leaf);
      if (!parent) return parent.failure();
      fd = *parent;
      return {};
    }
    std::vector<std::string> names;
    for (const auto& part : relative) {
      const std::string& name = part.native();
      if (name.empty()) continue;
      if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return errno_status(EINVAL);
      names.push_back(name);
    }
    if (names.empty() || relative.is_absolute()) return errno_status(EINVAL);
    if (active_cache->fds.size() > kMaxCachedFolders) active_cache->clear();
    std::string key = dir.native();
    key += '\0';
    auto root = active_cache->fds.find(key);
    int current = -1;
    if (root != active_cache->fds.end()) {
      current = root->second;
    } else {
      current =
          retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
      if (current < 0) return errno_status(errno);
      active_cache->fds.emplace(key, current);
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      if (i) key += '/';
      key += names[i];
      auto hit = active_cache->fds.find(key);
      if (hit != active_cache->fds.end()) {
        current = hit->second;
        continue;
      }
      int next = retry_eintr([&] {
        return ::openat(current, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
      if (next < 0) return errno_status(errno);
      active_cache->fds.emplace(key, next);
      current = next;
    }
    fd = current;
    borrowed = true;
    leaf = names.back();
    return {};
  }
};

// A folder named by `relative` below `dir` went or moved: the cache forgets
// what it opened, should it hold that folder.
void folder_gone(const Path& dir, const Path& relative) {
  if (!active_cache) return;
  std::string key = dir.native();
  key += '\0';
  bool first = true;
  for (const auto& part : relative) {
    if (part.native().empty()) continue;
    if (!first) key += '/';
    key += part.native();
    first = false;
  }
  if (active_cache->fds.contains(key)) active_cache->clear();
}
}  // namespace

// Opens the regular file at `relative` below `dir` for reading, walked as
// stat_beneath walks it, and reads its attributes into `st`; the I/O error's
// text when it is not there, is a link, or is not a regular file.
Result<int> open_regular_beneath(const Path& dir, const Path& relative, struct stat& st) {
  std::string leaf;
  auto parent = open_parent_beneath(dir, relative, leaf);
  if (!parent) return parent.failure();
  // O_NONBLOCK: a FIFO put in the file's place must not hold the caller.
  int fd = retry_eintr([&] {
    return ::openat(*parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  int err = errno;
  ::close(*parent);
  if (fd < 0) return std::unexpected(io_error_text(err));
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else
    err = 0;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(io_error_text(err));
  }
  return fd;
}

Result<std::string> read_file_beneath(const Path& dir, const Path& relative,
                                      std::uint64_t max_bytes) {
  struct stat st;
  auto fd = open_regular_beneath(dir, relative, st);
  if (!fd) return fd.failure();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return std::unexpected(io_error_text(EFBIG));
  }
  return read_to_end_and_close(*fd, static_cast<std::size_t>(st.st_size), max_bytes);
}

Status write_file_atomic_beneath(const Path& dir, const Path& relative, std::string_view bytes) {
  std::string leaf;
  auto parent = open_parent_beneath(dir, relative, leaf);
  if (!parent) return parent.failure();
  int pfd = *parent;
  struct stat st;
  Status status;
  if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    status = errno_status(errno);
  else if (S_ISLNK(st.st_mode))
    status = errno_status(ELOOP);
  else if (S_ISDIR(st.st_mode))
    status = errno_status(EISDIR);
  else if (!S_ISREG(st.st_mode))
    status = errno_status(EINVAL);
  // As in write_file_atomic: a file without any write bit is read-only.
  else if ((st.st_mode & 0222) == 0)
    status = errno_status(EACCES);
  else if (::faccessat(pfd, leaf.c_str(), W_OK, 0) != 0)
    status = errno_status(errno);
  if (!status) {
    ::close(pfd);
    return status;
  }
  std::string temp = temp_file_name(leaf);
  int fd = retry_eintr([&] {
    return ::openat(pfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) {
    status = errno_status(errno);
    ::close(pfd);
    return status;
  }
  status = write_all(fd, bytes.data(), bytes.size());
  if (status) ::fchmod(fd, st.st_mode & 07777);
  if (status && ::fsync(fd) != 0) status = errno_status(errno);
  if (Status closed = close_fd(fd); status && !closed) status = closed;
  // renameat replaces the name itself: were a link swapped in meanwhile, the
  // link is replaced and whatever it pointed at is left alone.
  if (status && ::renameat(pfd, temp.c_str(), pfd, leaf.c_str()) != 0) status = errno_status(errno);
  if (!status)
    ::unlinkat(pfd, temp.c_str(), 0);
  else
    ::fsync(pfd);  // make the rename itself durable; a failure here changes nothing
  ::close(pfd);
  return status;
}

// ---- InputFile / OutputFile ----

Result<InputFile> InputFile::open(const Path& path) {
  struct stat st;
  auto fd = open_regular_file(path, st);
  if (!fd) return std::move(fd).failure();
  return InputFile(*fd, static_cast<std::uint64_t>(st.st_size));
}

Result<InputFile> InputFile::open_beneath(const Path& dir, const Path& relative) {
  struct stat st;
  auto fd = open_regular_beneath(dir, relative, st);
  if (!fd) return fd.failure();
  return InputFile(*fd, static_cast<std::uint64_t>(st.st_size));
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, void* buf, std::size_t len) const {
  std::size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = retry_eintr([&] {
      return ::pread(static_cast<int>(handle_), p + done, len - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0) return std::unexpected(io_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<OutputFile> OutputFile::create(const Path& path) {
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
  if (fd < 0) return std::unexpected(io_error_text(errno));
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status OutputFile::write(const void* data, std::size_t len) {
  return write_all(static_cast<int>(handle_), data, len);
}

namespace {

// Opens the file or folder at `relative` below `dir` without following a
// link (O_PATH-free, so that it can be flushed or read); `dir` itself when
// `relative` is empty. `mode` is the new file's when `flags` hold O_CREAT.
Result<int> open_beneath(const Path& dir, const Path& relative, int flags, mode_t mode = 0) {
  if (relative.empty()) {
    int fd = retry_eintr([&] { return ::open(dir.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return std::unexpected(io_error_text(errno));
    return fd;
  }
  ParentDir parent;
  if (auto opened = parent.open(dir, relative); !opened) return opened.failure();
  int fd = retry_eintr([&] {
    return ::openat(parent.fd, parent.leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    mode);
  });
  if (fd < 0) return std::unexpected(io_error_text(errno));
  return fd;
}

}  // namespace

Result<OutputFile> OutputFile::create_beneath(const Path& dir, const Path& relative) {
  auto fd = open_beneath(dir, relative, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.failure();
  return OutputFile(*fd);
}

Result<OutputFile> OutputFile::create_new_beneath(const Path& dir, const Path& relative) {
  auto fd = open_beneath(dir, relative, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return fd.failure();
  return OutputFile(*fd);
}

Status OutputFile::set_mode(std::uint32_t mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode & 07777)) != 0)
    return errno_status(errno);
  return {};
}

void OutputFile::start_writeback() {
  (void)::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status OutputFile::wait_written() {
  if (::sync_file_range(
          static_cast<int>(handle_), 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    return errno_status(errno);
  return {};
}

Status OutputFile::truncate(std::uint64_t size) {
  int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno_status(errno);
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return errno_status(errno);
  return {};
}

Status OutputFile::sync() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return errno_status(errno);
  return {};
}

Status OutputFile::close() {
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (fd < 0) return {};
  return close_fd(fd);
}

// ---- Processes ----

namespace {

// "QMM_PROCESS_SCOPE=<token>" as it appears in a process's environment, or
// empty when every process counts.
const std::string& process_scope_entry() {
  static const std::string entry = [] {
    const char* token = std::getenv("QMM_PROCESS_SCOPE");
    return token && *token ? std::string("QMM_PROCESS_SCOPE=") + token : std::string();
  }();
  return entry;
}

// Whether the NUL-separated environment `environ_text` holds `entry`.
bool environment_holds(std::string_view environ_text, std::string_view entry) {
  while (!environ_text.empty()) {
    auto end = environ_text.find('\0');
    if (environ_text.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ_text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<Path> running_program_path() {
  std::error_code ec;
  Path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::nullopt;
  return self;
}

bool is_process_running(std::string_view lower_name) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const std::string& scope = process_scope_entry();
  bool found = false;
  std::string buf;
  while (!found) {
    struct dirent* e = ::readdir(proc);
    if (!e) break;
    const char* name = e->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::string base = std::string("/proc/") + name;
    // Outside the scope: another user's process (unreadable) or one not
    // started below the process that set the token.
    if (!scope.empty() &&
        !(read_small_file(base + "/environ", buf, 1 << 20) && environment_holds(buf, scope)))
      continue;
    // The kernel's process name (at most 15 bytes, so a long name is cut).
    if (read_small_file(base + "/comm", buf, 256)) {
      while (!buf.empty() && buf.back() == '\n') buf.pop_back();
      if (text::ascii_lower(buf) == lower_name) found = true;
    }
    // The program as started: the first command-line argument's last component.
    if (!found && read_small_file(base + "/cmdline", buf, 65536)) {
      std::string_view argv0(buf.c_str());
      if (text::ascii_lower(last_component(argv0)) == lower_name) found = true;
    }
  }
  ::closedir(proc);
  return found;
}

namespace {
// What the helper of a watched start reports: the program's exit status,
// offset so that it cannot be read as an errno.
constexpr int kExitedEarly = 1 << 20;
}  // namespace

namespace {
// "NAME=" of each variable set_own_environment set.
std::vector<std::string>& own_environment() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_own_environment(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str())) return;
  if (::setenv(name.c_str(), value.c_str(), 0) == 0) own_environment().push_back(name + "=");
}

Status spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  if (argv.empty()) return std::unexpected(std::string("program not found"));
  // A program without '/' is looked up on PATH first, so that "not found"
  // can be told apart from other start errors.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::string found;
    while (found.empty()) {
      auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0 && is_file(candidate)) found = candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    if (found.empty()) return std::unexpected(std::string("program not found"));
    program = found;
  } else if (::access(program.c_str(), F_OK) != 0) {
    return std::unexpected(std::string("program not found"));
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The started program gets the environment less what this process set for
  // its own helpers.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (std::none_of(own_environment().begin(), own_environment().end(),
                     [&](const std::string& own) { return entry.starts_with(own); }))
      env.push_back(*e);
  }
  env.push_back(nullptr);

  // Fork twice: the intermediate child exits at once and is reaped here, so
  // the program is adopted by init and never becomes our zombie. Between fork
  // and exec only async-signal-safe calls are made (the window's threads may
  // hold locks). The exec error travels back through a close-on-exec pipe.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno_status(errno);
  pid_t helper = ::fork();
  if (helper < 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return errno_status(err);
  }
  if (helper == 0) {
    ::close(err_pipe[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      int err = errno;
      ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(1);
    }
    if (child == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::execve(program.c_str(), args.data(), env.data());
      int err = errno;
      ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    // Watched: a program that ends within `watch` with a failure is reported;
    // one that still runs is left to init.
    const struct timespec tick = {0, 20 * 1000 * 1000};
    for (long waited = 0; waited < watch.count(); waited += 20) {
      int wstatus = 0;
      pid_t done = ::waitpid(child, &wstatus, WNOHANG);
      if (done == child) {
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
          int report = kExitedEarly + WEXITSTATUS(wstatus);
          ssize_t ignored = ::write(err_pipe[1], &report, sizeof report);
          (void)ignored;
        }
        break;
      }
      if (done < 0 && errno != EINTR) break;
      ::nanosleep(&tick, nullptr);
    }
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  int code = 0;
  ssize_t n = retry_eintr([&] { return ::read(err_pipe[0], &code, sizeof code); });
  ::close(err_pipe[0]);
  int wstatus;
  retry_eintr([&] { return ::waitpid(helper, &wstatus, 0); });
  if (n <= 0) return {};  // the pipe closed on exec: the program runs
  if (code >= kExitedEarly)
    return std::unexpected(argv[0] + " failed (exit status " + std::to_string(code - kExitedEarly) +
                           ")");
  if (code == ENOENT) return std::unexpected(std::string("program not found"));
  return errno_status(code);
}

Status open_with_default_handler(std::string_view target, std::chrono::milliseconds watch) {
  if (target.starts_with('-') || target.find('\0') != std::string_view::npos)
    return std::unexpected("Not an address that can be opened: '" + std::string(target) + "'");
  return spawn_detached({"xdg-open", std::string(target)}, watch);
}

Status open_local_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("The path contains a NUL character."));
  // Absolute: it starts with '/', so xdg-open can take it for neither an
  // option nor an address (file:, smb:, http: ...).
  if (!path.starts_with('/'))
    return std::unexpected("Only an absolute local path can be opened: '" + std::string(path) +
                           "'");
  if (!platform::exists(Path(std::string(path))))
    return std::unexpected("Path '" + std::string(path) + "' does not exist.");
  return spawn_detached({"xdg-open", std::string(path)});
}

// ---- Rules of this platform ------------------------------------------------------------

std::string join_path_text(std::string_view base, std::string_view part) {
  return join_posix_path_text(base, part);
}

std::vector<std::string> steam_game_folders() {
  auto home = home_dir();
  if (!home) return {};
  return linux_steam_game_folders(path_text(*home));
}

bool is_windows() { return false; }

// ---- Folders walked without following links ----

Result<EntryStat> stat_beneath(const Path& dir, const Path& relative) {
  ParentDir parent;
  if (auto opened = parent.open(dir, relative); !opened) {
    if (opened.error() == io_error_text(ENOENT)) return EntryStat{};
    return opened.failure();
  }
  struct stat st;
  if (::fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryStat{};
    return std::unexpected(io_error_text(errno));
  }
  EntryKind kind = S_ISREG(st.st_mode)   ? EntryKind::kFile
                   : S_ISDIR(st.st_mode) ? EntryKind::kDir
                   : S_ISLNK(st.st_mode) ? EntryKind::kLink
                                         : EntryKind::kOther;
  return EntryStat{kind, static_cast<std::uint32_t>(st.st_mode & 07777),
                   kind == EntryKind::kDir ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

Status make_dir_beneath(const Path& dir, const Path& relative) {
  ParentDir parent;
  if (auto opened = parent.open(dir, relative); !opened) return opened;
  if (::mkdirat(parent.fd, parent.leaf.c_str(), 0755) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return {};
  return errno_status(err == EEXIST ? ENOTDIR : err);
}

Status remove_beneath(const Path& dir, const Path& relative) {
  ParentDir parent;
  if (auto opened = parent.open(dir, relative); !opened) return opened;
  if (::unlinkat(parent.fd, parent.leaf.c_str(), 0) != 0) return errno_status(errno);
  return {};
}

Status remove_empty_dir_beneath(const Path& dir, const Path& relative) {
  ParentDir parent;
  if (auto opened = parent.open(dir, relative); !opened) return opened;
  if (::unlinkat(parent.fd, parent.leaf.c_str(), AT_REMOVEDIR) != 0) return errno_status(errno);
  folder_gone(dir, relative);
  return {};
}

namespace {

// Deletes what `parent_fd` holds under `name`, a folder with all it holds;
// links are deleted as links. Failures are ignored.
void remove_tree_at(int parent_fd, const char* name, int depth) {
  if (::unlinkat(parent_fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 256)
    return;
  int fd = retry_eintr(
      [&] { return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_tree_at(::dirfd(d), n.c_str(), depth + 1);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree_beneath(const Path& dir, const Path& relative) {
  ParentDir parent;
  if (!parent.open(dir, relative)) return;
  remove_tree_at(parent.fd, parent.leaf.c_str(), 0);
  folder_gone(dir, relative);
}

BeneathFolderCache::BeneathFolderCache() {
  if (!active_cache) {
    active_cache = new FolderCache;
    owner_ = true;
  }
}

BeneathFolderCache::~BeneathFolderCache() {
  if (!owner_) return;
  active_cache->clear();
  delete active_cache;
  active_cache = nullptr;
}

Status rename_beneath(const Path& from_dir, const Path& from_rel, const Path& to_dir,
                      const Path& to_rel) {
  ParentDir from, to;
  if (auto opened = from.open(from_dir, from_rel); !opened) return opened;
  if (auto opened = to.open(to_dir, to_rel); !opened) return opened;
  if (::renameat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str()) != 0)
    return errno_status(errno);
  folder_gone(from_dir, from_rel);
  return {};
}

Status copy_file_beneath(const Path& from_dir, const Path& from_rel, const Path& to_dir,
                         const Path& to_rel, std::string_view temp_name, bool flush) {
  ParentDir from, to;
  if (auto opened = from.open(from_dir, from_rel); !opened) return opened;
  if (auto opened = to.open(to_dir, to_rel); !opened) return opened;
  int in = retry_eintr([&] {
    return ::openat(from.fd, from.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (in < 0) return errno_status(errno);
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(in);
    return errno_status(S_ISDIR(st.st_mode) ? EISDIR : err ? err : EINVAL);
  }
  std::string temp(temp_name);
  int out = retry_eintr([&] {
    return ::openat(to.fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  });
  if (out < 0) {
    int err = errno;
    ::close(in);
    return errno_status(err);
  }
  Status status = copy_fd(in, out, std::size_t{1} << 17);
  ::close(in);
  if (status && ::fchmod(out, st.st_mode & 07777) != 0) status = errno_status(errno);
  if (status && flush && ::fdatasync(out) != 0) status = errno_status(errno);
  if (Status closed = close_fd(out); status && !closed) status = closed;
  if (status && ::renameat(to.fd, temp.c_str(), to.fd, to.leaf.c_str()) != 0)
    status = errno_status(errno);
  if (!status) ::unlinkat(to.fd, temp.c_str(), 0);
  return status;
}

Status flush_beneath(const Path& dir, const Path& relative) {
  auto fd = open_beneath(dir, relative, O_RDONLY);
  if (!fd) return fd.failure();
  struct stat st;
  Status status;
  if (::fstat(*fd, &st) != 0)
    status = errno_status(errno);
  else if (S_ISDIR(st.st_mode))
    status = ::fsync(*fd) == 0 || errno == EINVAL ? Status{} : errno_status(errno);
  else if (S_ISREG(st.st_mode))
    status = ::fdatasync(*fd) == 0 ? Status{} : errno_status(errno);
  else
    status = std::unexpected(std::string(kNotRegularFileText));
  ::close(*fd);
  return status;
}

Status flush_all_beneath(const Path& dir, const std::vector<Path>& relatives) {
  // Enough at once for the flushes to overlap; each thread mostly waits.
  constexpr std::size_t kMaxThreads = 16;
  std::vector<std::optional<std::string>> failures(relatives.size());
  std::atomic<std::size_t> next{0};
  auto flush_next = [&] {
    for (std::size_t i; (i = next++) < relatives.size();)
      if (Status flushed = flush_beneath(dir, relatives[i]); !flushed)
        failures[i] = flushed.error();
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < std::min(kMaxThreads, relatives.size()))
      helpers.emplace_back(flush_next);
  } catch (const std::system_error&) {
    // Fewer threads than wished: the flushes take longer, nothing else.
  }
  flush_next();
  for (std::thread& t : helpers) t.join();
  for (const std::optional<std::string>& failure : failures)
    if (failure) return std::unexpected(*failure);
  return {};
}

Status truncate_beneath(const Path& dir, const Path& relative, std::uint64_t size) {
  auto fd = open_beneath(dir, relative, O_WRONLY);
  if (!fd) return fd.failure();
  struct stat st;
  Status status;
  if (::fstat(*fd, &st) != 0)
    status = errno_status(errno);
  else if (!S_ISREG(st.st_mode))
    status = std::unexpected(std::string(kNotRegularFileText));
  else if (::ftruncate(*fd, static_cast<off_t>(size)) != 0)
    status = errno_status(errno);
  ::close(*fd);
  return status;
}

Result<bool> same_content_beneath(const Path& a_dir, const Path& a_rel, const Path& b_dir,
                                  const Path& b_rel) {
  auto a = open_beneath(a_dir, a_rel, O_RDONLY);
  if (!a) return a.failure();
  auto b = open_beneath(b_dir, b_rel, O_RDONLY);
  if (!b) {
    ::close(*a);
    return b.failure();
  }
  Result<bool> same = true;
  struct stat sa, sb;
  if (::fstat(*a, &sa) != 0 || ::fstat(*b, &sb) != 0) {
    same = std::unexpected(io_error_text(errno));
  } else if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) {
    same = std::unexpected(std::string(kNotRegularFileText));
  } else if (sa.st_size != sb.st_size) {
    same = false;
  } else {
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (off_t at = 0; at < sa.st_size && *same;) {
      ssize_t na = retry_eintr([&] { return ::pread(*a, ba.data(), ba.size(), at); });
      ssize_t nb = na > 0 ? retry_eintr([&] { return ::pread(*b, bb.data(), na, at); }) : 0;
      if (na < 0 || nb < 0) {
        same = std::unexpected(io_error_text(errno));
        break;
      }
      if (na == 0 || nb != na || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
      at += na;
    }
  }
  ::close(*a);
  ::close(*b);
  return same;
}

Status sync_dir_entries(const Path& dir) { return sync_dir(dir); }

// ---- Lock files ----

Result<std::optional<FileLock>> FileLock::acquire(const Path& path, int wait_ms) {
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644); });
  if (fd < 0) return std::unexpected(io_error_text(errno));
  // flock rather than fcntl locks: those of one process never conflict, and
  // closing any descriptor of the file would drop them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return std::unexpected(io_error_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::optional<FileLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace platform
