// Tests of the Linux platform layer against real files and processes.
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "testing.h"

namespace {

using testing_support::poll_until;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(IoErrorText, SystemMessageWithNumber) {
  EXPECT_EQ(platform::io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::io_error_text(13), "Permission denied (os error 13)");
}

// The cause is read from the number at the end of the text, whatever comes
// before it (a path, the roll-back's words); any other text is no cause.
TEST(IoErrorText, CauseFromTheNumberAtTheEnd) {
  using platform::ErrorCause;
  const std::pair<std::string, ErrorCause> cases[] = {
      {platform::io_error_text(ENOSPC), ErrorCause::kNoSpace},
      {"'/game/a.dll': " + platform::io_error_text(EDQUOT), ErrorCause::kNoSpace},
      {platform::io_error_text(ENOENT), ErrorCause::kGone},
      {platform::io_error_text(EIO), ErrorCause::kGone},
      {platform::io_error_text(ENODEV), ErrorCause::kGone},
      {platform::io_error_text(EPERM), ErrorCause::kNotPermitted},
      {platform::io_error_text(EACCES), ErrorCause::kNotPermitted},
      {platform::io_error_text(EROFS), ErrorCause::kNotPermitted},
      {platform::io_error_text(EEXIST), ErrorCause::kOther},
      {"it holds neither the original nor what the change wrote", ErrorCause::kOther},
      {"No space left (os error 28) but more", ErrorCause::kOther},
      {"(os error )", ErrorCause::kOther},
      {"", ErrorCause::kOther},
  };
  for (const auto& [text, cause] : cases) EXPECT_EQ(platform::error_cause(text), cause) << text;
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(platform::path_text("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  EXPECT_EQ(platform::path_text("/tmp/a\xFF"
                                "b"),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::path_text("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one U+FFFD
}

TEST(UserDataDir, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},  // relative XDG values are ignored
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = platform::user_data_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), *c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(FileKinds, LinksFollowedAndKindsKeptApart) {
  TempDir tmp;
  testing_support::write_file(tmp / "file", "x");
  std::filesystem::create_directory(tmp / "dir");
  std::filesystem::create_symlink(tmp / "file", tmp / "link-to-file");
  std::filesystem::create_symlink(tmp / "dir", tmp / "link-to-dir");
  std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
  struct Case {
    const char* name;
    bool file, dir;
  } cases[] = {{"file", true, false},         {"dir", false, true},
               {"link-to-file", true, false}, {"link-to-dir", false, true},
               {"dangling", false, false},    {"absent", false, false},
               {"file/below", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_file(tmp / c.name), c.file) << c.name;
    EXPECT_EQ(platform::is_dir(tmp / c.name), c.dir) << c.name;
  }
  EXPECT_TRUE(platform::exists_no_follow(tmp / "dangling"));
  EXPECT_FALSE(platform::exists_no_follow(tmp / "absent"));
}

TEST(InputFile, OpensRegularFilesOnlyAndNeverWaits) {
  TempDir tmp;
  testing_support::write_file(tmp / "file", "bytes");
  std::filesystem::create_directory(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "file", tmp / "link-to-file");
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  std::filesystem::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
  const std::string not_regular(platform::kNotRegularFileText);
  struct Case {
    const char* name;
    std::string error;  // empty: opened
  } cases[] = {
      {"file", ""},
      {"link-to-file", ""},
      {"dir", "Is a directory (os error 21)"},
      // Without a writer, opening a FIFO for reading would wait for ever.
      {"fifo", not_regular},
      {"link-to-fifo", not_regular},
      // A device that never ends.
      {"zero", not_regular},
      {"absent", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto file = platform::InputFile::open(tmp / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(file) << c.name << ": " << file.error();
      char buf[8] = {};
      EXPECT_EQ(file->read_at(0, buf, sizeof buf).value(), 5u) << c.name;
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), c.error) << c.name;
    }
  }
  // The copies built on it refuse them as well.
  EXPECT_EQ(platform::copy_file(tmp / "fifo", tmp / "copy").error(), not_regular);
  EXPECT_EQ(platform::copy_file_durable(tmp / "zero", tmp / "copy", false).error(), not_regular);
  EXPECT_FALSE(platform::exists_no_follow(tmp / "copy"));
}

// Whole-file reads take the same files, never wait, name the file they
// refuse, and stop at their size bound (checked before a byte is read).
TEST(Files, WholeFileReadsTakeRegularFilesOnlyAndAreBounded) {
  TempDir tmp;
  testing_support::write_file(tmp / "file", "bytes");
  std::filesystem::create_directory(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  testing_support::BoundSocket socket(tmp / "socket");
  ASSERT_TRUE(socket.bound());
  testing_support::write_file(tmp / "huge", "");
  std::filesystem::resize_file(tmp / "huge", platform::kMaxWholeFileBytes + 1);  // sparse
  auto named = [&](const char* name, const std::string& what) {
    return "'" + (tmp / name).string() + "' " + what;
  };
  struct Case {
    const char* name;
    std::string error;  // empty: read
  } cases[] = {
      {"file", ""},
      {"dir", "Is a directory (os error 21)"},
      {"fifo", named("fifo", "is not a regular file")},
      {"zero", named("zero", "is not a regular file")},
      // Opening one fails at once, with a text of its own ("No such device").
      {"socket", named("socket", "is not a regular file")},
      {"huge", named("huge", "is larger than 268435456 bytes")},
  };
  for (const auto& c : cases) {
    for (auto read : {platform::read_file, platform::read_text_file}) {
      auto bytes = read(tmp / c.name, platform::kMaxWholeFileBytes);
      if (c.error.empty())
        EXPECT_EQ(bytes.value(), "bytes") << c.name;
      else
        EXPECT_EQ(bytes.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(platform::read_file(tmp / "file", 4).error(), named("file", "is larger than 4 bytes"));
}

TEST(ListDir, EntriesWithKindsAndSizes) {
  TempDir tmp;
  testing_support::write_file(tmp / "a.zip", std::string(1234, 'z'));
  std::filesystem::create_directory(tmp / "sub");
  std::filesystem::create_symlink(tmp / "a.zip", tmp / "link.zip");
  auto entries = platform::list_dir(tmp.path());
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, platform::DirEntry> by_name;
  for (auto& e : *entries) by_name[e.name.string()] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["a.zip"].is_file);
  EXPECT_EQ(by_name["a.zip"].size, 1234u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_TRUE(by_name["link.zip"].is_symlink);

  auto missing = platform::list_dir(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, ReadWriteCopyRenameRemove) {
  TempDir tmp;
  ASSERT_TRUE(platform::create_dirs(tmp / "a" / "b" / "c"));
  ASSERT_TRUE(platform::create_dirs(tmp / "a" / "b" / "c"));  // existing folder: no error
  auto f = tmp / "a" / "b" / "c" / "f.bin";
  std::string bytes("\0\x01\xFF payload", 11);
  ASSERT_TRUE(platform::write_file(f, bytes));
  EXPECT_EQ(platform::read_file(f).value(), bytes);

  ASSERT_TRUE(platform::copy_file(f, tmp / "copy.bin"));
  EXPECT_EQ(platform::read_file(tmp / "copy.bin").value(), bytes);
  ASSERT_TRUE(platform::write_file(tmp / "copy.bin", "short"));  // truncates
  EXPECT_EQ(platform::read_file(tmp / "copy.bin").value(), "short");

  ASSERT_TRUE(platform::rename_path(tmp / "copy.bin", tmp / "moved.bin"));
  EXPECT_FALSE(platform::is_file(tmp / "copy.bin"));
  ASSERT_TRUE(platform::remove_file(tmp / "moved.bin"));
  EXPECT_EQ(platform::remove_file(tmp / "moved.bin").error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(platform::remove_empty_dir(tmp / "a"));  // not empty
  EXPECT_EQ(platform::read_file(tmp / "a").error(), "Is a directory (os error 21)");

  auto canon = platform::canonical(tmp / "a" / "b" / ".." / "b");
  ASSERT_TRUE(canon);
  EXPECT_EQ(*canon, platform::canonical(tmp / "a" / "b").value());
}

TEST(Files, TextMustBeUtf8) {
  TempDir tmp;
  testing_support::write_file(tmp / "ok.txt", "caf\xC3\xA9");
  testing_support::write_file(tmp / "bad.txt", "caf\xE9");
  EXPECT_EQ(platform::read_text_file(tmp / "ok.txt").value(), "caf\xC3\xA9");
  EXPECT_EQ(platform::read_text_file(tmp / "bad.txt").error(),
            "stream did not contain valid UTF-8");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  TempDir tmp;
  auto f = tmp / "settings.json";
  ASSERT_TRUE(platform::write_file_atomic(f, "first, longer content"));
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(platform::write_file_atomic(f, "second"));
  EXPECT_EQ(testing_support::read_file(f), "second");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file's permissions are kept
  EXPECT_EQ(platform::list_dir(tmp.path())->size(), 1u);

  auto failed = platform::write_file_atomic(tmp / "missing-dir" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// A settings file kept elsewhere through a link (or a chain of them) stays a
// link: the file it points at gets the new content and keeps its mode, its
// temporary file made beside it.
TEST(Files, AtomicWriteThroughALinkKeepsTheLink) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "kept");
  testing_support::write_file(tmp / "kept" / "settings.json", "old");
  ::chmod((tmp / "kept" / "settings.json").c_str(), 0640);
  struct Case {
    const char* name;
    std::filesystem::path target;  // what the link holds
  } cases[] = {
      {"relative.json", "../kept/settings.json"},
      {"absolute.json", tmp / "kept" / "settings.json"},
      {"chain.json", "relative.json"},
  };
  for (const Case& c : cases) {
    auto link = tmp / "data" / c.name;
    std::filesystem::create_symlink(c.target, link);
    ASSERT_TRUE(platform::write_file_atomic(link, c.name)) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(link), c.target) << c.name;
    EXPECT_EQ(testing_support::read_file(link), c.name);
  }
  EXPECT_EQ(testing_support::read_file(tmp / "kept" / "settings.json"), "chain.json");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "kept" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(platform::list_dir(tmp / "data")->size(), 3u);  // the links alone
  EXPECT_EQ(platform::list_dir(tmp / "kept")->size(), 1u);

  std::filesystem::create_symlink("loop.json", tmp / "data" / "loop.json");
  auto looped = platform::write_file_atomic(tmp / "data" / "loop.json", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), platform::io_error_text(ELOOP));
}

// A link to a file not made yet (into a dotfiles or synced folder, before
// the first save) has the file made at its end, beside it no temporary file
// left, and stays a link. The folder there must exist: else the save fails
// with the system's error and changes nothing. A chain is followed as far as
// the system follows one: 40 links.
TEST(Files, AtomicWriteThroughALinkToNothingMakesTheFile) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "kept");
  std::filesystem::create_symlink("../kept/chained.json", tmp / "data" / "middle.json");
  struct Case {
    const char* name;
    std::filesystem::path target;  // what the link holds
    std::filesystem::path made;    // where the file is then made; empty: nowhere
    std::string error;             // when the save fails
  } cases[] = {
      {"relative.json", "../kept/relative.json", tmp / "kept" / "relative.json", ""},
      {"absolute.json", tmp / "kept" / "absolute.json", tmp / "kept" / "absolute.json", ""},
      {"chain.json", "middle.json", tmp / "kept" / "chained.json", ""},
      {"missing-folder.json", "../missing/new.json", "", platform::io_error_text(ENOENT)},
      {"folder-is-a-file.json", "relative.json/new.json", "", platform::io_error_text(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = tmp / "data" / c.name;
    std::filesystem::create_symlink(c.target, link);
    const auto before = testing_support::snapshot(tmp.path());
    auto written = platform::write_file_atomic(link, c.name);
    EXPECT_EQ(std::filesystem::read_symlink(link), c.target);
    if (c.made.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
      EXPECT_EQ(testing_support::snapshot(tmp.path()), before);
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(testing_support::read_file(c.made), c.name);
    EXPECT_EQ(platform::read_file(link).value(), c.name);
  }
  EXPECT_EQ(platform::list_dir(tmp / "kept")->size(), 3u);  // the files made alone

  // A chain of 40 links to nothing: the file is made at its end; one more
  // link is one too many.
  std::filesystem::create_directories(tmp / "chain");
  std::filesystem::create_symlink("../kept/long.json", tmp / "chain" / "1");
  for (int i = 2; i <= 41; ++i)
    std::filesystem::create_symlink(std::to_string(i - 1), tmp / "chain" / std::to_string(i));
  ASSERT_TRUE(platform::write_file_atomic(tmp / "chain" / "40", "long"));
  EXPECT_EQ(testing_support::read_file(tmp / "kept" / "long.json"), "long");
  std::filesystem::remove(tmp / "kept" / "long.json");
  const auto before = testing_support::snapshot(tmp / "kept");
  auto too_long = platform::write_file_atomic(tmp / "chain" / "41", "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), platform::io_error_text(ELOOP));
  EXPECT_EQ(testing_support::snapshot(tmp / "kept"), before);
  EXPECT_EQ(platform::list_dir(tmp / "chain")->size(), 41u);  // the links alone
  EXPECT_FALSE(platform::exists(tmp / "chain" / "41"));       // the system stops there too
  EXPECT_EQ(platform::read_file(tmp / "chain" / "41").error(), platform::io_error_text(ELOOP));
}

// Anything but a regular file, itself or at the end of its links, is refused
// as the reader refuses it, and stays exactly as it was: a pipe, a socket, a folder, a device (made
// only where this test may make one: a device node of its own, never one of /dev).
TEST(Files, AtomicWriteReplacesOnlyRegularFiles) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "kept" / "folder");
  ASSERT_EQ(::mkfifo((tmp / "kept" / "fifo").c_str(), 0600), 0);
  testing_support::BoundSocket socket(tmp / "kept" / "socket");
  ASSERT_TRUE(socket.bound());
  const bool device = ::mknod((tmp / "kept" / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  std::filesystem::create_directories(tmp / "data");
  struct Case {
    const char* name;
    std::filesystem::path target;  // what the link holds; empty: the thing itself
  } cases[] = {
      {"fifo", ""},
      {"folder", ""},
      {"link-to-fifo", "../kept/fifo"},
      {"chain-to-fifo", "link-to-fifo"},
      {"link-to-socket", tmp / "kept" / "socket"},
      {"link-to-folder", "../kept/folder"},
      {"link-to-device", "../kept/zero"},
  };
  for (const Case& c : cases) {
    if (c.target.empty() || (c.target == "../kept/zero" && !device)) continue;
    std::filesystem::create_symlink(c.target, tmp / "data" / c.name);
  }
  ASSERT_EQ(::mkfifo((tmp / "data" / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(tmp / "data" / "folder");
  const auto before = testing_support::snapshot(tmp.path());
  for (const Case& c : cases) {
    if (c.target == "../kept/zero" && !device) continue;
    auto path = tmp / "data" / c.name;
    auto written = platform::write_file_atomic(path, "new");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), "'" + path.string() + "' is not a regular file") << c.name;
  }
  // Each thing kept its kind (the snapshot gives it) and nothing was left.
  EXPECT_EQ(testing_support::snapshot(tmp.path()), before);
}

// A save stopped before each of its system calls in turn, a pipe put in the
// file's place there. The pipe is held open both ways, so that no open of it
// could wait and anything written into it is seen. The save never writes
// into it, ends, and answers the refusal or succeeds; no temporary file is
// left. It replaces the pipe at one step at most: the one between its last
// look at what is there and its rename, which no look can close. Any step
// done between the two would be one more.
TEST(Files, AtomicWriteReplacesAPipeSwappedInOnlyRightBeforeItsRename) {
  TempDir tmp;
  const auto file = tmp / "settings.json", fifo = tmp / "fifo";
  const std::string refusal = "'" + file.string() + "' is not a regular file";
  enum Exit { kSaved = 0, kRefused, kOtherError, kNotTraced };
  std::vector<int> replaced_at;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("a pipe put in before system call " + std::to_string(step));
    testing_support::write_file(file, "theirs");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNotTraced);
      ::raise(SIGSTOP);
      auto written = platform::write_file_atomic(file, "ours");
      ::_exit(written ? kSaved : written.error() == refusal ? kRefused : kOtherError);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotTraced) {
      ::close(held);
      GTEST_SKIP() << "this system lets no process trace its child";
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // Stops come at each call's entry and at its exit, in turn.
    int calls = 0, signal = 0;
    bool entry = true, swapped = false;
    for (;;) {
      ASSERT_EQ(::ptrace(PTRACE_SYSCALL, child, nullptr, signal), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFSTOPPED(status)) break;
      signal = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        signal = WSTOPSIG(status);  // not a system call: passed on
        continue;
      }
      if (entry && ++calls == step) swapped = ::rename(fifo.c_str(), file.c_str()) == 0;
      entry = !entry;
    }
    ASSERT_TRUE(WIFEXITED(status));
    char byte;
    EXPECT_EQ(::read(held, &byte, 1), -1) << "the save wrote into the pipe";
    ::close(held);
    const int exit = WEXITSTATUS(status);
    EXPECT_TRUE(exit == kSaved || exit == kRefused) << exit;
    if (!swapped) break;  // the save was over before that call: every step tried
    if (std::filesystem::symlink_status(file).type() != std::filesystem::file_type::fifo) {
      replaced_at.push_back(step);
      EXPECT_EQ(exit, kSaved);
      EXPECT_EQ(testing_support::read_file(file), "ours");
    }
    std::filesystem::remove(file);
    EXPECT_TRUE(platform::list_dir(tmp.path())->empty()) << "a temporary file is left";
  }
  EXPECT_LE(replaced_at.size(), 1u) << testing::PrintToString(replaced_at);
}

// What a write killed half-way leaves is removed; a write of another running
// copy of the program, and every other file, stays.
// Flushing many names below a folder at once: each is tried, and the
// answer is the first failure in the order given.
TEST(Files, FlushingManyAnswersTheFirstFailureInOrder) {
  TempDir dir;
  for (int i = 0; i < 40; ++i)
    testing_support::write_file(dir / ("d" + std::to_string(i)) / "f", "x");
  std::filesystem::create_symlink(dir / "d0", dir / "link");
  std::vector<platform::Path> all = {""};
  for (int i = 0; i < 40; ++i) {
    all.push_back("d" + std::to_string(i));
    all.push_back(platform::Path("d" + std::to_string(i)) / "f");
  }
  struct Case {
    std::vector<platform::Path> extra;  // put in the middle
    std::string error;                  // empty: success
  } cases[] = {
      {{}, ""},
      {{"missing", "link"}, "No such file or directory (os error 2)"},
      {{"link", "missing"}, "Too many levels of symbolic links (os error 40)"},
      {{"d1/f/below"}, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    std::vector<platform::Path> relatives = all;
    relatives.insert(relatives.begin() + 30, c.extra.begin(), c.extra.end());
    Status flushed = platform::flush_all_beneath(dir.path(), relatives);
    EXPECT_EQ(flushed ? std::string() : flushed.error(), c.error);
  }
  EXPECT_TRUE(platform::flush_all_beneath(dir.path(), {}));
}

TEST(Files, StaleTemporaryFilesAreRemoved) {
  TempDir tmp;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string own = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  const std::vector<std::string> stale = {
      "settings.json.qmm-tmp-" + dead + "-123456",
      "registry.json.qmm-tmp-" + own + "-42",
  };
  const std::vector<std::string> kept = {
      "settings.json",
      "nexus_links.json.qmm-tmp-1-77",  // pid 1 always runs
      "notes.qmm-tmp-" + dead,
      "notes.qmm-tmp-" + dead + "-",
      "notes.qmm-tmp-x-1",
      ".qmm-tmp-" + dead + "-1",
  };
  for (const auto& name : stale) testing_support::write_file(tmp / name, "partial");
  for (const auto& name : kept) testing_support::write_file(tmp / name, "keep");
  std::filesystem::create_directories(tmp / ("folder.qmm-tmp-" + dead + "-9"));
  std::filesystem::create_directories(tmp / "sub");
  testing_support::write_file(tmp / "sub" / stale[0], "below: not this folder");

  EXPECT_EQ(platform::remove_stale_temp_files(tmp.path()), 2);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(tmp / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(tmp / "sub" / stale[0]));
  EXPECT_TRUE(
      platform::temp_file_name("settings.json").starts_with("settings.json.qmm-tmp-" + own + "-"));
  EXPECT_EQ(platform::remove_stale_temp_files(tmp / "missing"), 0);
}

// Starts `program` with the given argv[0] and returns its pid once the
// program runs (its command line shows argv[0]).
pid_t start_process(const std::filesystem::path& program, const std::string& argv0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto cmdline = std::filesystem::path("/proc") / std::to_string(pid) / "cmdline";
  bool runs = poll_until([&] {
    auto text = platform::read_file(cmdline);
    return text && std::string_view(text->c_str()) == argv0;
  });
  EXPECT_TRUE(runs) << argv0 << " did not start";
  return pid;
}

void stop_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Waits for the process check to give `expected`.
bool wait_running(std::string_view name, bool expected) {
  return poll_until([&] { return platform::is_process_running(name) == expected; });
}

TEST(ProcessRunning, MatchesNameOrFirstArgumentIgnoringAsciiCase) {
  TempDir tmp;
  // Copies of sleep under the names to look for.
  auto game = tmp / "QuillMarsh.exe";
  auto other = tmp / "sleeper";
  std::filesystem::copy_file("/bin/sleep", game);
  std::filesystem::copy_file("/bin/sleep", other);
  std::filesystem::permissions(game, std::filesystem::perms::owner_all);
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);

  EXPECT_FALSE(platform::is_process_running("quillmarsh.exe"));

  struct Case {
    std::filesystem::path program;
    std::string argv0;
    bool running;
  } cases[] = {
      {game, game.string(), true},                             // by name
      {other, "C:\\Games\\QuillMarsh\\QUILLMARSH.EXE", true},  // Windows path in argv[0]
      {other, "/games/QuillMarsh.exe", true},
      {other, "/games/QuillMarsh.exe.bak", false},
      {other, "QuillMarsh", false},
  };
  for (const auto& c : cases) {
    pid_t pid = start_process(c.program, c.argv0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_running("quillmarsh.exe", c.running)) << c.argv0;
    stop_process(pid);
  }
  EXPECT_FALSE(platform::is_process_running("quillmarsh.exe"));
}

// test_main.cc gives each test process a scope of its own: a process started
// under another token is not seen, whatever its name; one started here is.
TEST(ProcessRunning, SeesOnlyTheProcessesOfItsScope) {
  ASSERT_NE(std::getenv("QMM_PROCESS_SCOPE"), nullptr);
  EXPECT_FALSE(platform::is_process_running("quillmarsh.exe"));  // the scope is read now
  TempDir tmp;
  auto game = tmp / "QuillMarsh.exe";
  std::filesystem::copy_file("/bin/sleep", game);
  std::filesystem::permissions(game, std::filesystem::perms::owner_all);
  pid_t outside = -1;
  {
    testing_support::ScopedEnv other("QMM_PROCESS_SCOPE", "another-test");
    outside = start_process(game, game.string());
  }
  ASSERT_GT(outside, 0);
  // start_process came back once the program ran, so its environment is final.
  EXPECT_FALSE(platform::is_process_running("quillmarsh.exe"));
  pid_t inside = start_process(game, game.string());
  ASSERT_GT(inside, 0);
  EXPECT_TRUE(wait_running("quillmarsh.exe", true));
  stop_process(inside);
  stop_process(outside);
}

TEST(SpawnDetached, StartsWithoutShellAndLeavesNoZombie) {
  TempDir tmp;
  auto marker = tmp / "it ran; $(true)";
  ASSERT_TRUE(platform::spawn_detached({"touch", marker.string()}));
  // The argument reached the program unchanged.
  EXPECT_TRUE(poll_until([&] { return platform::is_file(marker); }));
  // No child of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A variable set for this process's own helpers stays out of the programs it
// starts; one the player had set is neither changed nor held back.
TEST(SpawnDetached, ProgramsDoNotInheritTheProcesssOwnSettings) {
  TempDir tmp;
  // Both go with the test, however it ends. (What set_own_environment noted
  // stays noted: only a program started with QMM_TEST_OWN set would see it.)
  ScopedEnv given("QMM_TEST_GIVEN", "player");
  ScopedEnv own("QMM_TEST_OWN", std::nullopt);
  platform::set_own_environment("QMM_TEST_OWN", "own");
  platform::set_own_environment("QMM_TEST_GIVEN", "own");
  EXPECT_STREQ(std::getenv("QMM_TEST_OWN"), "own");
  EXPECT_STREQ(std::getenv("QMM_TEST_GIVEN"), "player");
  auto seen = tmp / "env";
  ASSERT_TRUE(platform::spawn_detached(
      {"sh", "-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"", seen.string()}));
  ASSERT_TRUE(poll_until([&] { return platform::is_file(seen); }));
  const std::string env = testing_support::read_file(seen);
  EXPECT_NE(env.find("QMM_TEST_GIVEN=player\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QMM_TEST_OWN="), std::string::npos) << env;
}

TEST(SpawnDetached, StartErrors) {
  TempDir tmp;
  EXPECT_EQ(platform::spawn_detached({"qmm-no-such-program-xyz"}).error(), "program not found");
  EXPECT_EQ(platform::spawn_detached({(tmp / "absent").string()}).error(), "program not found");
  testing_support::write_file(tmp / "not-executable", "#!/bin/sh\n");
  EXPECT_EQ(platform::spawn_detached({(tmp / "not-executable").string()}).error(),
            "Permission denied (os error 13)");
}

}  // namespace
