// Helpers shared by the test programs: scratch folders and environment
// overrides that undo themselves, stand-in programs, and the qmm-invoke tool
// run as a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for the life of
// the object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TempDir that is also HOME (its "home" folder) and XDG_DATA_HOME (its
// "data" folder) for the life of the object, so that the program's settings
// and library land in it.
class ScratchHome : public TempDir {
 public:
  ScratchHome();

 private:
  ScopedEnv home_;
  ScopedEnv data_;
};

// A small tmpfs of `size` (as mount takes it, e.g. "1m") mounted at `dir`
// (made when missing) for the life of the object: a disk that fills up.
// Mounting needs root; when it cannot be had, skip_reason() says why and the
// test skips.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, std::string_view size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  // Writes <dir>/filler until the disk is full, then gives `leave` bytes
  // back; empty() removes it.
  void fill(std::size_t leave = 0);
  void empty();

 private:
  std::filesystem::path dir_;
  std::string skip_reason_;
};

// Whole-file helpers for fixtures; they abort the test on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A Unix socket bound at `path` (its folder must exist) for the life of the
// object: an entry that no read or write of a file may open. The entry stays.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Every file (its mode and bytes), link (its target) and folder (a key ending
// in '/') below `dir`, by relative '/'-separated path: what a test compares
// to tell that a folder is byte for byte as it was. A pipe, a socket or a
// device gives its type, never opened. Empty when `dir` is missing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The source tree (for shared test data) and the build tree (for built tools).
std::filesystem::path source_dir();
std::filesystem::path build_dir();

// Polls `seen` every `every` until it holds or `limit` has passed, for what
// another process does in its own time (a loaded machine may take seconds to
// start a program); answers its last value.
bool poll_until(const std::function<bool()>& seen,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(10));

// Writes `text` to `path` (making its folders) as a program anyone may run.
void write_script(const std::filesystem::path& path, std::string_view text);

// Writes at `path` a stand-in program that appends each of its arguments, then
// `line_end` and a newline, to `log`: the desktop's opener (`xdg-open` in a
// folder put first on PATH) or a client the code under test starts.
void write_recorder(const std::filesystem::path& path, const std::filesystem::path& log,
                    std::string_view line_end = "");

// What `log` holds once it has `lines` lines, waiting up to 20 seconds (a
// loaded machine may take seconds to start a program) for a detached program
// to write them; whatever it holds then ("" if absent).
std::string wait_for_lines(const std::filesystem::path& log, std::size_t lines);

// A copy of /bin/sleep saved as `exe` (folders made, an existing file
// replaced) and started, so that a process by that name runs until stop() or
// the end of the object, when it is killed and reaped. Only this test sees it
// (the process scope that test_main.cc gives each test process).
class SleepingProcess {
 public:
  explicit SleepingProcess(const std::filesystem::path& exe);
  ~SleepingProcess() { stop(); }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Polls `seen` for up to 20 seconds until it holds (poll_until).
  bool wait_until(const std::function<bool()>& seen) const;
  void stop();

 private:
  pid_t pid_ = -1;
};

// One finished run of a tool: its exit code (-1 when it did not exit on its
// own) and what it wrote.
struct ToolRun {
  int status;
  std::string out;
};

// Runs the built qmm-invoke through /bin/sh as `qmm-invoke <arguments>` with
// this process's environment (HOME, data folder, service addresses) and waits
// for it. `out` is what it wrote to standard output and, unless `with_stderr`
// is false, to standard error, in the order written.
ToolRun run_invoke(const std::string& arguments, bool with_stderr = true);
// Runs `command` through /bin/sh as run_invoke does and waits for it.
ToolRun run_shell(const std::string& command, bool with_stderr = true);

// `text` as one single-quoted shell word.
std::string shell_quote(std::string_view text);

}  // namespace testing_support
