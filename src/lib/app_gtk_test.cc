// The application as the program runs it (run under Xvfb): the real start-up
// step, dispatcher, permission table and embedded page, on a fresh data folder.
#include "lib/app.h"

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "lib/assets.h"
#include "testing.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
// Bounds the page load, each script and the wait for the child's first stderr line, so a hang
// becomes a failure.
constexpr auto kTimeout = 30s;

// Opens a real shell for each test, with the home and data folders inside a temporary one. The
// setup and serve callbacks are wrapped to log their calls in order, and tests then drive the page
// through eval and rejection.
class AppWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the toolkit starts, because GIO chooses its settings backend once. The
    // memory backend keeps the desktop's stored settings out of the tests.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(platform::init_shell().has_value()) << "needs a display; run under xvfb-run";
  }

  // The members are constructed before SetUp runs, so HOME and XDG_DATA_HOME already point into
  // the temporary folder when the start-up step looks for its data folder.
  void SetUp() override {
    platform::ShellConfig config = shell_config(manager::AppHandle{});
    // Watch the order: the start-up step, then the page's requests.
    auto setup = config.setup;
    // The wrapper calls the copy taken above; calling config.setup from inside itself would
    // recurse without end. Its answer is passed on unchanged.
    config.setup = [this, setup] {
      order.push_back("setup");
      return setup();
    };
    auto serve = config.serve;
    config.serve = [this, serve](std::string_view path) {
      order.push_back(std::string(path));
      return serve(path);
    };
    // The callbacks must be wrapped before this point, since the configuration is moved into the
    // shell here.
    auto shell = platform::open_shell(std::move(config));
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = std::move(*shell);
    auto loaded = shell_->wait_for_page(kTimeout);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }

  // Runs a script body in the page and gives its return value as JSON text, so a string comes back
  // with its quotes: main arrives as "main" in double quotes. A failed script is recorded and
  // yields <failed>, which lets the caller's comparison fail too.
  std::string eval(std::string_view body) {
    auto result = shell_->run_script(body, kTimeout);
    // The streamed operands are evaluated only when the check fails, so error() is not reached on
    // a result that holds a value.
    EXPECT_TRUE(result.has_value()) << body << ": " << result.error();
    return result.value_or("<failed>");
  }
  // Expects the call to be refused and gives the reason as JSON text. If the call succeeds, the
  // answer is 'resolved', which matches none of the expected messages.
  std::string rejection(std::string_view call) {
    return eval("try { await " + std::string(call) + "; return 'resolved'; } catch (e) { return e; }");
  }

  // Declaration order matters: both environment entries are built from home, and destruction runs
  // in reverse, so shell_ goes first while order, which its callbacks write to, still exists.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  std::vector<std::string> order;
  std::unique_ptr<platform::Shell> shell_;
};

TEST_F(AppWindowTest, StartsOnAFreshDataFolderAndShowsThePage) {
  // A fatal check, because the next lines index the first two entries.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "setup");
  EXPECT_EQ(order[1], "/index.html");
  const auto data = home / "data" / "com.varnu.quillmarsh-mod-manager";
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "settings.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "registry.json"));
  EXPECT_EQ(eval("return document.title"), "\"QuillMarsh Mod Manager\"");
}

TEST_F(AppWindowTest, WindowIsMainWithTheApplicationIcon) {
  GtkWindow* window = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Hidden toplevels are skipped; with several visible ones the last in the list is taken.
  for (GList* w = windows; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) window = GTK_WINDOW(w->data);
  // Frees just the list cells; the windows still belong to GTK.
  g_list_free(windows);
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "QuillMarsh Mod Manager");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(960, 720));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  // The first four bytes are the top left pixel as red, green, blue and alpha, here the opaque
  // background colour.
  EXPECT_EQ(std::vector<int>(pixels, pixels + 4), (std::vector<int>{0x12, 0x15, 0x1F, 0xFF}));
  EXPECT_EQ(eval("return __QMM__.label"), "\"main\"");
}

TEST_F(AppWindowTest, CommandsReachTheBackEnd) {
  // Keys are sorted in the page so that the comparison does not depend on the order in which the
  // settings are written.
  EXPECT_EQ(eval("const s = await __QMM__.invoke('get_settings', {}); return Object.keys(s).sort()"),
            R"(["catalogUrl","gamePath","libraryPath","onboardingComplete"])");
  EXPECT_EQ(rejection("__QMM__.invoke('x', {})"), "\"Command x not found\"");
  EXPECT_EQ(eval("return await __QMM__.app.version()"), "\"0.1.3\"");
}

TEST_F(AppWindowTest, ShellCallsFollowThePermissionTable) {
  EXPECT_EQ(eval("return await __QMM__.window.isMaximized()"), "false");
  // Uses the general call entry with the granted label, so the operation is the sole ground for
  // refusal. The message has quotes of its own, which JSON escapes, hence the doubled escaping in
  // the literal.
  EXPECT_EQ(rejection("__QMM__.call('window', 'maximize', {label: 'main'})"),
            "\"window.maximize not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(rejection("__QMM__.call('window', 'set_title', {label: 'main', title: 'x'})"),
            "\"window.set_title not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(rejection("__QMM__.opener.openUrl('file:///etc/passwd')"),
            "\"Not allowed to open url file:///etc/passwd\"");
}

TEST_F(AppWindowTest, ServesEveryEmbeddedFileByteForByte) {
  std::string paths = "[";
  // Builds a JavaScript array literal; the comma after the last path is then overwritten by the
  // closing bracket.
  for (const Asset& asset : asset_table()) paths += "\"" + std::string(asset.path) + "\",";
  paths.back() = ']';
  // The page fetches each path and reports status, content type and SHA-256 in hex, so whole files
  // are compared without carrying their bytes through the script result. Web Crypto exists only in
  // secure contexts, so the page's origin has to count as one.
  std::string answer = eval("const out = [];\n"
                            "for (const path of " + paths + ") {\n"
                            "  const r = await fetch(path);\n"
                            "  const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());\n"
                            "  out.push(path + ' ' + r.status + ' ' + r.headers.get('content-type') + ' ' +\n"
                            "      Array.from(new Uint8Array(digest), b => b.toString(16).padStart(2, '0')).join(''));\n"
                            "}\n"
                            "return out;");
  // The same JSON array built natively from the inflated table entries, in table order and with
  // lower-case hex digests as in the script.
  std::string expected = "[";
  for (const Asset& asset : asset_table()) {
    auto bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes.has_value());
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    expected += "\"" + std::string(asset.path) + " 200 " +
                std::string(asset_content_type(asset.path)) + " " + digest + "\",";
    // The checksum text is allocated by GLib and owned by the caller.
    g_free(digest);
  }
  expected.back() = ']';
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(eval("return (await fetch('/nothing-here.html')).status"), "404");
}

}  // namespace
}  // namespace lib

namespace lib {
namespace {

// The program itself when its data folder cannot be made: the setup message
// on stderr, then a message box (closed here by ending the process).
TEST(ProgramStartUp, SetupFailureIsReported) {
  TempDir home;
  // XDG_DATA_HOME will name this regular file, so no folder can be created beneath it and the
  // start-up step must fail.
  testing_support::write_file(home / "not-a-folder", "x");
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_setenv(launcher, "HOME", home.path().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home / "not-a-folder").c_str(), TRUE);
  const std::string program = (testing_support::build_dir() / "quillmarsh-mod-manager").string();
  const char* argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  ASSERT_NE(child, nullptr) << error->message;

  GDataInputStream* err = g_data_input_stream_new(g_subprocess_get_stderr_pipe(child));
  // Filled by the read callback. The done flag is separate from the text because end of stream
  // gives no text yet must still end the wait.
  struct Line {
    bool done = false;
    std::string text;
  } line;
  // Asynchronous, because a blocking read would ignore the deadline if the child stayed silent.
  g_data_input_stream_read_line_async(
      err, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* line = static_cast<Line*>(data);
        gchar* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                           nullptr, nullptr);
        if (text) line->text = text;
        g_free(text);
        line->done = true;
      },
      &line);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // The callback is delivered by iterating the main context. Each turn returns at once and sleeps
  // 10 ms, so the deadline is checked regularly without spinning.
  while (!line.done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
  EXPECT_TRUE(line.text.starts_with(
      "Failed to setup app: error encountered during setup hook: "))
      << line.text;
  // It must not go on to serve the page: it waits in the message box.
  g_subprocess_force_exit(child);
  // Waits for the killed child to be gone before its objects are released.
  g_subprocess_wait(child, nullptr, nullptr);
  g_object_unref(err);
  g_object_unref(child);
}

}  // namespace
}  // namespace lib
