// Helpers shared by the test programs: scratch folders and environment
// overrides that undo themselves.
#pragma once

#include <filesystem>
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

// Held by every test that starts (or must not see) a process named like the
// game, so that such tests in parallel test programs never overlap.
class GameProcessLock {
 public:
  GameProcessLock();
  ~GameProcessLock();
  GameProcessLock(const GameProcessLock&) = delete;
  GameProcessLock& operator=(const GameProcessLock&) = delete;

 private:
  int fd_ = -1;
};

// Whole-file helpers for fixtures; they abort the test on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// The source tree (for shared test data) and the build tree (for built tools).
std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace testing_support
