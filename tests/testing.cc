/*
 * Builds throwaway surroundings for tests and watches what real programs do in them. Cleanup
 * happens in destructors, so declaration order matters: a folder must be declared before whatever
 * is mounted or run inside it. Scripts are written through write_file, and paths placed in
 * generated shell text pass through shell_quote. Waiting on other processes comes down to
 * poll_until.
 */
#include "testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("qmm-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // True only when this call made the folder, so a name already taken leads to another draw
    // instead of a shared folder.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files or folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the walk steps into a folder, so a locked one can still be entered. Links are
    // not followed, which keeps modes outside the tree unchanged.
    std::filesystem::permissions(
        it->path(), std::filesystem::perms::owner_all,
        std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    // One entry whose mode cannot be changed must not end the walk, since the loop condition reads
    // the same ec.
    ec.clear();
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate getenv's pointer. An empty old_ means
  // the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// The TempDir base is built first, so path() is ready here. On the way out both variables are
// restored before the folder is removed.
ScratchHome::ScratchHome()
    : home_("HOME", (path() / "home").string()),
      data_("XDG_DATA_HOME", (path() / "data").string()) {}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The failure is recorded but does not stop the test; the caller goes on with an empty string.
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BoundSocket::BoundSocket(const std::filesystem::path& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The terminating NUL must fit too, so a path as long as sun_path is already too long. bound_
  // then stays false.
  if (fd_ < 0 || text.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Named by where it stands, never by where a link there leads (nor failing
    // at a loop of links).
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Links come first because is_directory() and is_regular_file() follow them.
    if (it->is_symlink())
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else if (!it->is_regular_file())  // never opened: a pipe would wait for a writer
      out[rel] = "special file of type " + std::to_string(static_cast<int>(it->status().type()));
    else
      out[rel] = std::to_string(static_cast<unsigned>(fs::status(it->path()).permissions())) + " " +
                 read_file(it->path());
  }
  return out;
}

static std::filesystem::path env_path(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name)) return v;
  return fallback;
}

// The folders the test programs were configured with; the environment may
// point elsewhere.
std::filesystem::path source_dir() { return env_path("QMM_SOURCE_DIR", QMM_SOURCE_DIR); }
std::filesystem::path build_dir() { return env_path("QMM_BUILD_DIR", QMM_BUILD_DIR); }

void write_script(const std::filesystem::path& path, std::string_view text) {
  write_file(path, text);
  std::error_code ec;
  std::filesystem::permissions(
      path,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      ec);
  if (ec) ADD_FAILURE() << "cannot make " << path << " runnable: " << ec.message();
}

void write_recorder(const std::filesystem::path& path, const std::filesystem::path& log,
                    std::string_view line_end) {
  // The shell's printf reuses its format for each argument: a and b with line_end ";" append "a;"
  // and "b;" on two lines. line_end is part of that format, so % and backslash in it are
  // interpreted. A call without arguments still logs one line.
  write_script(path, "#!/bin/sh\nprintf '%s" + std::string(line_end) + "\\n' \"$@\" >> " +
                         shell_quote(log.string()) + "\n");
}

bool poll_until(const std::function<bool()>& seen, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    // One last look, as the condition may have come true since the check before the deadline.
    if (std::chrono::steady_clock::now() > deadline) return seen();
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::string wait_for_lines(const std::filesystem::path& log, std::size_t lines) {
  std::string text;
  poll_until([&] {
    std::error_code ec;
    // An absent log just means not yet; read_file would record a failure for it.
    if (!std::filesystem::exists(log, ec)) return false;
    text = read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  });
  return text;
}

SleepingProcess::SleepingProcess(const std::filesystem::path& exe) {
  std::error_code ec;
  std::filesystem::create_directories(exe.parent_path(), ec);
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy /bin/sleep to " << exe << ": " << ec.message();
    return;
  }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all, ec);
  // A positive pid_ shows only that the fork worked; the new program may not be running yet, hence
  // wait_until().
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

bool SleepingProcess::wait_until(const std::function<bool()>& seen) const {
  return poll_until(seen);
}

void SleepingProcess::stop() {
  // Also guards kill(), which given -1 would signal every process it may. Resetting pid_ below
  // makes a second stop(), as from the destructor, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SmallDisk::SmallDisk(const std::filesystem::path& dir, std::string_view size) : dir_(dir) {
  if (::geteuid() != 0) {
    skip_reason_ = "mounting a small file system needs root";
    return;
  }
  std::filesystem::create_directories(dir);
  std::string command = "mount -t tmpfs -o size=" + std::string(size) + " tmpfs " +
                        shell_quote(dir.string()) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    skip_reason_ = "this machine does not let the test mount a small tmpfs";
}

SmallDisk::~SmallDisk() {
  // An empty reason doubles as the sign that the mount succeeded and must be undone.
  if (skip_reason_.empty()) {
    EXPECT_EQ(std::system(("umount " + shell_quote(dir_.string())).c_str()), 0);
  }
}

// Call only when skip_reason() is empty: otherwise dir_ is no small disk, and the writing would go
// to the file system beneath it.
void SmallDisk::fill(std::size_t leave) {
  std::filesystem::path filler = dir_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    std::string chunk(4096, 'f');
    // Flushing each chunk makes a full disk show at once instead of staying hidden in the stream's
    // buffer.
    while (out.write(chunk.data(), chunk.size()) && out.flush()) {
    }
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(filler, ec);
  // Whole pages only: what a failed write left half-way goes first.
  size -= size % 4096;
  // A filler of 1045000 bytes is first rounded to 1044480; with leave 8192 it shrinks to 1036288.
  // A leave of the whole size or more empties it.
  std::filesystem::resize_file(filler, size > leave ? size - leave : 0, ec);
}

void SmallDisk::empty() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "filler", ec);
}

ToolRun run_invoke(const std::string& arguments, bool with_stderr) {
  return run_shell((build_dir() / "qmm-invoke").string() + " " + arguments, with_stderr);
}

ToolRun run_shell(const std::string& line, bool with_stderr) {
  std::string command = line;
  // Sends both streams into one pipe, keeping their order. In a line such as "a; b" it applies to
  // b alone.
  if (with_stderr) command += " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Called after reading to end of file, so a program with much output is not stuck on a full
  // pipe.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Nothing is special inside single quotes except the quote itself, so each one closes the word,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', still one
// word.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace testing_support
