// The start-up's clean-up after whole qmm-invoke processes killed part-way
// (SIGKILL, as a crash or a power cut would end them): a move of the library,
// and downloads into the download folder. Nothing the next start finds may
// look like a finished file, and no temporary copy may stay anywhere.
#include "lib/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bepinex/test_fixture.h"
#include "common/json.h"
#include "common/services.h"
#include "http_server.h"
#include "listing/catalog_records.h"
#include "listing/mod_entry.h"
#include "manager/journal.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::read_file;
using testing_support::run_invoke;
using testing_support::write_file;

// qmm-invoke running in the background with `args`, its output in `log`,
// until it ends or is killed.
class BackgroundInvoke {
 public:
  BackgroundInvoke(const std::vector<std::string>& args, const fs::path& log) {
    const std::string program = (testing_support::build_dir() / "qmm-invoke").string();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundInvoke() { kill(); }
  BackgroundInvoke(const BackgroundInvoke&) = delete;
  BackgroundInvoke& operator=(const BackgroundInvoke&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it ended on its own (it is reaped then).
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Ends it at once, as a crash would; true when the kill ended it.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Polls `seen` until it holds, or the process ends, or a minute has passed
// (far more than any case needs, also on a loaded machine).
bool wait_for(BackgroundInvoke& process, const std::function<bool()>& seen) {
  bool held = false;
  testing_support::poll_until([&] { return (held = seen()) || process.ended(); },
                              std::chrono::minutes(1), std::chrono::microseconds(200));
  return held || seen();
}

// The names in `dir` (not below it), sorted; those that carry the temporary
// mark, and the sizes of those.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
bool is_temp(const std::string& name) {
  return name.find(platform::kTempFileMark) != std::string::npos;
}
std::vector<std::string> temp_names(const fs::path& dir) {
  std::vector<std::string> out = names(dir);
  std::erase_if(out, [](const std::string& n) { return !is_temp(n); });
  return out;
}
// Whether `dir` holds a file with at least `bytes` bytes in it.
bool holds_file_of(const fs::path& dir, std::uintmax_t bytes) {
  for (const std::string& name : names(dir)) {
    std::error_code ec;
    if (fs::file_size(dir / name, ec) >= bytes && !ec) return true;
  }
  return false;
}

class StartUp : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  fs::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  fs::path log = tmp / "invoke.log";

  void SetUp() override { ASSERT_EQ(run_invoke("--setup get_settings").status, 0); }

  manager::Settings settings() {
    manager::AppHandle app;
    auto s = manager::get_settings(app);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : manager::Settings{};
  }
};

// A move of the library killed while it copies a zip into the new folder:
// the next start leaves no temporary copy in either folder, and the settings
// still name the old folder, which holds the zip whole. A later move ends
// the move. The copy is caught with a zip large enough for it to take a
// while; should it end before the kill, the move is tried again with a
// larger one.
TEST_F(StartUp, ALibraryMoveKilledPartWayLeavesNoCopy) {
  fs::path old_dir, new_dir;
  std::string zip;
  bool caught = false;
  std::size_t size = std::size_t{32} << 20;
  for (int attempt = 0; attempt < 4 && !caught; ++attempt, size *= 2) {
    SCOPED_TRACE("a zip of " + std::to_string(size) + " bytes");
    old_dir = tmp / ("old" + std::to_string(attempt));
    new_dir = tmp / ("new" + std::to_string(attempt));
    zip = zip::testing::build_zip({{.name = "Big/big.dll", .data = std::string(size, 'q')}});
    write_file(old_dir / "big.zip", zip);
    fs::create_directories(new_dir);
    auto set = run_invoke("set_library_path " +
                          testing_support::shell_quote(R"({"path":")" + old_dir.string() +
                                                       R"(","moveFiles":false})"));
    ASSERT_EQ(set.status, 0) << set.out;

    BackgroundInvoke move(
        {"set_library_path", R"({"path":")" + new_dir.string() + R"(","moveFiles":true})"}, log);
    ASSERT_TRUE(move.started());
    const bool seen = wait_for(move, [&] { return !temp_names(new_dir).empty(); });
    move.kill();
    // Killed while the temporary copy was there, not just after its rename.
    caught = seen && !temp_names(new_dir).empty();
    if (!caught) {
      fs::remove_all(old_dir);
      fs::remove_all(new_dir);
    }
  }
  ASSERT_TRUE(caught) << read_file(log);
  EXPECT_TRUE(fs::exists(data / "library.move"));
  EXPECT_EQ(settings().libraryPath, old_dir.string());

  auto started = run_invoke("--setup get_settings");
  ASSERT_EQ(started.status, 0) << started.out;
  EXPECT_EQ(names(old_dir), std::vector<std::string>{"big.zip"});
  EXPECT_EQ(names(new_dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data / "library.move"));
  EXPECT_EQ(settings().libraryPath, old_dir.string());
  EXPECT_TRUE(read_file(old_dir / "big.zip") == zip);

  auto moved = run_invoke(
      "set_library_path " +
      testing_support::shell_quote(R"({"path":")" + new_dir.string() + R"(","moveFiles":true})"));
  ASSERT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(names(old_dir), std::vector<std::string>{});
  EXPECT_EQ(names(new_dir), std::vector<std::string>{"big.zip"});
  EXPECT_TRUE(read_file(new_dir / "big.zip") == zip);
  EXPECT_FALSE(fs::exists(data / "library.move"));
  EXPECT_EQ(settings().libraryPath, new_dir.string());
}

// A move of the library cut short after each of its steps (a zip copied, its
// original removed, the settings saved), then the next start cut short too,
// after its first step: once started again, the library lists every zip
// exactly once, each with its own bytes. The move is taken back unless the
// settings named the new folder already. The player's files in the new
// folder (one of them named like a zip of the old folder) are never moved
// or changed.
TEST_F(StartUp, AKilledLibraryMoveListsEveryZipOnceAtTheNextStart) {
  const std::vector<std::string> moved = {"a.zip", "b.ZIP", "c.zip", "d.zip"};
  auto bytes_of = [](const std::string& name) {
    return zip::testing::build_zip({{.name = name + "/x.dll", .data = "data of " + name}});
  };
  const std::string theirs = zip::testing::build_zip({{.name = "Theirs/t.dll", .data = "t"}});
  const std::string kept = zip::testing::build_zip({{.name = "Kept/k.dll", .data = "k"}});
  bool whole = false;
  for (int steps = 1; steps <= 20 && !whole; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    const fs::path old_dir = tmp / ("old" + std::to_string(steps));
    const fs::path new_dir = tmp / ("new" + std::to_string(steps));
    for (const std::string& name : moved) write_file(old_dir / name, bytes_of(name));
    write_file(old_dir / "same.zip", bytes_of("same"));
    write_file(old_dir / "readme.txt", "not a zip");
    write_file(new_dir / "same.zip", theirs);
    write_file(new_dir / "kept.zip", kept);
    auto set = run_invoke("set_library_path " +
                          testing_support::shell_quote(R"({"path":")" + old_dir.string() +
                                                       R"(","moveFiles":false})"));
    ASSERT_EQ(set.status, 0) << set.out;

    {
      testing_support::ScopedEnv crash("QMM_TEST_CRASH_AFTER_STEPS", std::to_string(steps));
      auto move = run_invoke("set_library_path " +
                             testing_support::shell_quote(R"({"path":")" + new_dir.string() +
                                                          R"(","moveFiles":true})"));
      whole = move.status == 0;  // fewer steps than that: the move ended
      ASSERT_TRUE(whole || move.status == 86) << move.out;
      EXPECT_EQ(fs::exists(data / "library.move"), !whole);
      testing_support::ScopedEnv again("QMM_TEST_CRASH_AFTER_STEPS", "1");
      auto start = run_invoke("--setup get_settings");
      ASSERT_TRUE(start.status == 0 || start.status == 86) << start.out;
    }
    auto started = run_invoke("--setup get_settings");
    ASSERT_EQ(started.status, 0) << started.out;
    EXPECT_FALSE(fs::exists(data / "library.move"));

    const bool went = settings().libraryPath == new_dir.string();
    EXPECT_TRUE(went || settings().libraryPath == old_dir.string());
    EXPECT_EQ(went, whole || steps > 2 * static_cast<int>(moved.size()));
    std::map<std::string, std::string> expected;  // zipFile -> bytes
    for (const std::string& name : moved) expected[name] = bytes_of(name);
    expected["same.zip"] = went ? theirs : bytes_of("same");
    if (went) expected["kept.zip"] = kept;
    auto listed = run_invoke("list_mods");
    ASSERT_EQ(listed.status, 0) << listed.out;
    auto mods = json::read_text<std::vector<manager::ModEntry>>(listed.out);
    ASSERT_TRUE(mods) << listed.out;
    std::map<std::string, std::string> seen;
    for (const manager::ModEntry& m : *mods) {
      EXPECT_FALSE(seen.contains(m.zipFile)) << m.zipFile << " listed twice";
      seen[m.zipFile] = read_file(m.zipPath);
    }
    EXPECT_EQ(seen, expected);
    // The player's files stay as they were; no copy is left anywhere.
    EXPECT_EQ(read_file(new_dir / "same.zip"), theirs);
    EXPECT_EQ(read_file(new_dir / "kept.zip"), kept);
    EXPECT_EQ(read_file(old_dir / "same.zip"), bytes_of("same"));
    const std::vector<std::string> left_behind =
        went ? std::vector<std::string>{"readme.txt", "same.zip"}
             : std::vector<std::string>{"kept.zip", "same.zip"};
    EXPECT_EQ(names(went ? old_dir : new_dir), left_behind);
  }
  EXPECT_TRUE(whole);
}

// Every download into the download folder (a catalogue mod, the program's
// portable build, the loader) killed while its bytes come in: until then it
// sits there under a temporary name only, and the next start leaves nothing
// in the folder. The server sends the headers and then one byte at a time,
// far slower than any download could finish.
TEST_F(StartUp, DownloadsKilledPartWayLeaveNothing) {
  using bepinex::testing::kArtifactPath;
  using bepinex::testing::kBuildsPath;
  const fs::path game = tmp / "game";
  const fs::path cache = data / "cache";
  write_file(game / "QuillMarsh.exe", "exe");
  HttpResponse slow = HttpResponse::text(std::string(1 << 20, 'z'), "application/zip");
  slow.drip_every = std::chrono::milliseconds(5);
  const std::string digest(64, '0');
  std::string base;  // the server's address, set before any request comes
  testing_support::HttpServer server(
      [&](const HttpRequest& r) {
        if (r.path == "/api/catalog")
          return HttpResponse::json(
              R"({"mods":)" +
              catalog::write_catalog_mods({{"m1", "M1", "1.0", "", "m1.zip", digest, 1 << 20,
                                            base + "/files/m1.zip", "2026-01-01"}}) +
              "}");
        if (r.path == "/api/app")
          return HttpResponse::json(R"({"version":"9.0.0","changelog":"","portable":{)"
                                    R"("filename":"p.zip","sha256":")" +
                                    digest + R"(","sizeBytes":1048576,"downloadUrl":")" + base +
                                    R"(/files/portable.zip"}})");
        if (r.path == kBuildsPath) return HttpResponse::html(bepinex::testing::builds_page());
        if (r.path == "/files/m1.zip" || r.path == "/files/portable.zip" ||
            r.target == kArtifactPath)
          return slow;
        return HttpResponse::status_only(404);
      },
      testing_support::HttpServer::Scheme::kHttps);
  base = server.url();
  testing_support::ScopedEnv builds("QMM_BEPINEX_BUILDS_URL", server.url(kBuildsPath));
  manager::Settings s = settings();
  s.gamePath = game.string();
  s.catalogUrl = base;
  ASSERT_TRUE(manager::save_settings(manager::AppHandle{}, s));

  const std::pair<std::string, std::string> cases[] = {
      {"install_from_catalog", R"({"id":"m1"})"},
      {"install_app_update", "{}"},
      {"install_bepinex", "{}"},
  };
  for (const auto& [command, arguments] : cases) {
    SCOPED_TRACE(command);
    BackgroundInvoke run({command, arguments}, log);
    ASSERT_TRUE(run.started());
    const bool seen = wait_for(run, [&] { return holds_file_of(cache, 1); });
    const std::vector<std::string> during = names(cache);
    EXPECT_TRUE(run.kill()) << read_file(log);
    ASSERT_TRUE(seen) << read_file(log);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(is_temp(during[0])) << during[0];
    EXPECT_EQ(names(cache), during);  // what the kill left

    auto started = run_invoke("--setup get_settings");
    ASSERT_EQ(started.status, 0) << started.out;
    EXPECT_EQ(names(cache), std::vector<std::string>{});
  }
}

// A start that does not get the writers' lock (another copy is changing
// mods) changes nothing in the data folder: what killed writes left beside
// the data files, in the download folder and beside the library's zips
// stays until a start that holds the lock removes it.
TEST_F(StartUp, AStartWithoutTheLockLeavesTheDataFolderAsItIs) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string stale =
      "m.zip" + std::string(platform::kTempFileMark) + std::to_string(dead) + "-7";
  const fs::path folders[] = {data, data / "cache", data / "mods"};
  for (const fs::path& dir : folders) write_file(dir / stale, "left by a kill");
  {
    auto held = manager::lock_data_folder(manager::AppHandle{}, 0);
    ASSERT_TRUE(held) << held.error();
    const auto before = testing_support::snapshot(data);
    testing_support::ScopedEnv wait("QMM_TEST_LOCK_WAIT_MS", "100");
    EXPECT_EQ(run_invoke("--setup get_settings").status, 0);
    EXPECT_EQ(testing_support::snapshot(data), before);
  }
  EXPECT_EQ(run_invoke("--setup get_settings").status, 0);
  for (const fs::path& dir : folders) EXPECT_FALSE(fs::exists(dir / stale)) << dir;
}

}  // namespace
