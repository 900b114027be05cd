// The application as the program runs it (run under Xvfb): the real start-up
// step, dispatcher, permission table and embedded page, on a data folder of
// the test's own. Every outside service the program could reach is a server
// on 127.0.0.1, and anything else goes to a proxy that is not there.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "gtk_testing.h"
#include "http_server.h"
#include "lib/assets.h"
#include "manager/game.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::click_view;
using testing_support::find_web_view;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::press_key;
using testing_support::ScopedEnv;
using testing_support::TempDir;
constexpr auto kTimeout = 30s;
constexpr std::string_view kDataFolderName = "com.varnu.quillmarsh-mod-manager";

GtkWindow* main_window() { return testing_support::find_window("QuillMarsh Mod Manager"); }

// Asks `window` to close as a window manager does for its close button or
// Alt+F4 (defined at the end of this file, as is the next).
void close_as_window_manager(GtkWindow* window);
// The X window of `window`.
unsigned long x_window_id(GtkWindow* window);
// Saves the window's contents as the screen shows them under
// build/artifacts/window/<name>.png, for review.
void save_window_shot(GtkWindow* window, const std::string& name);

// Script: the control the keyboard is on, when it is one that can take it
// (shown, enabled, in no hidden or inert branch), by its id, or a table
// row's by the mod's name and the control's action; else "nowhere".
constexpr std::string_view kKeyboardAt = R"(const a = document.activeElement;
    const live = a && a !== document.body && !a.disabled && !a.closest("[hidden], [inert]") &&
                 a.getClientRects().length > 0 && getComputedStyle(a).visibility === "visible";
    const row = a?.closest(".mod-row");
    const name = a?.id || (row ? row.querySelector(".mod-name").textContent + ":" + a.dataset.action
                               : a?.tagName);
    return live ? name : "nowhere")";

// The message box open over the window; null if none.
GtkMessageDialog* open_message_box() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  g_list_free(windows);
  return found;
}

std::string message_text(GtkMessageDialog* box) {
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class AppWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The test display has no GPU: painted on its software GL, the page's
    // first frames hold the page's own thread for a second or more, timers
    // and messages included. The page paints on the CPU here instead.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    // Whatever the program would fetch from elsewhere goes to a proxy that
    // refuses: no test reaches beyond this machine.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      setenv(name, "http://127.0.0.1:9", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    server_ = new HttpServer([](const HttpRequest& request) {
      if (request.path.starts_with("/slow")) {
        ++slow_gate().held;
        slow_gate().wait();
        --slow_gate().held;
      }
      return HttpResponse::status_only(404);
    });
    setenv("QMM_BEPINEX_BUILDS_URL", server_->url("/bepinex").c_str(), 1);
    setenv("QMM_NEXUS_GRAPHQL_URL", server_->url("/graphql").c_str(), 1);
    ASSERT_TRUE(init_shell().has_value()) << "needs a display; run under xvfb-run";
  }
  // Holds the answers to /slow until the test lets them go (or a test's
  // worth of time has passed, so that a failed test still ends).
  struct Gate {
    std::atomic<int> held = 0;  // requests waiting at the gate
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
      std::unique_lock lock(mutex);
      opened.wait_for(lock, kTimeout, [this] { return open; });
    }
    void set(bool now_open) {
      {
        std::lock_guard lock(mutex);
        open = now_open;
      }
      opened.notify_all();
    }
  };
  static Gate& slow_gate() {
    static Gate gate;
    return gate;
  }
  void SetUp() override { slow_gate().set(false); }
  void TearDown() override { slow_gate().set(true); }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::filesystem::path data() const { return home / "data" / kDataFolderName; }

  // settings.json for the next start, the catalogue on the local server.
  void write_settings(const std::string& game_path, const std::string& library_path,
                      bool onboarding_complete, const std::string& catalog_path = "/catalog") {
    std::string json = "{\"gamePath\":\"" + game_path + "\",\"catalogUrl\":\"" +
                       server_->url(catalog_path) + "\",\"libraryPath\":\"" + library_path +
                       "\",\"onboardingComplete\":" + (onboarding_complete ? "true" : "false") +
                       "}";
    testing_support::write_file(data() / "settings.json", json);
  }

  // A game folder with its loader's folders, a library of one small zip per
  // stem, and settings naming both (set up, so no wizard).
  void put_game_and_library(const std::vector<std::string>& stems) {
    const auto game = home / "game";
    const auto library = home / "library";
    testing_support::write_file(game / "QuillMarsh.exe", "");
    for (const char* folder : {"core", "plugins"})
      std::filesystem::create_directories(game / "BepInEx" / folder);
    for (const std::string& stem : stems)
      testing_support::write_file(
          library / (stem + ".zip"),
          zip::testing::build_zip({{.name = stem + ".dll", .data = "code", .method = 8}}));
    write_settings(game.string(), library.string(), true);
  }

  // Opens the application's window; `adjust` may change its configuration.
  void start(const std::function<void(ShellConfig&)>& adjust = {}) {
    ShellConfig config = shell_config(manager::AppHandle{});
    // Watch the order: the start-up step, then the page's requests.
    auto setup = config.setup;
    config.setup = [this, setup] {
      order.push_back("setup");
      return setup();
    };
    auto invoke = config.invoke;
    config.invoke = [commands = commands, invoke](std::string_view name, std::string_view args) {
      commands->change(+1);
      auto answer = invoke(name, args);
      commands->change(-1);
      return answer;
    };
    auto serve = config.serve;
    config.serve = [this, serve](std::string_view path) {
      order.push_back(std::string(path));
      auto file = serve(path);
      if (!file) missing.insert(std::string(path));
      return file;
    };
    if (adjust) adjust(config);
    auto shell = open_shell(std::move(config));
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = std::move(*shell);
    auto loaded = shell_->wait_for_page(kTimeout);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }

  std::string eval(std::string_view body) {
    auto result = shell_->run_script(body, kTimeout);
    EXPECT_TRUE(result.has_value()) << body << ": " << result.error();
    return result.value_or("<failed>");
  }
  std::string rejection(std::string_view call) {
    return eval("try { await " + std::string(call) +
                "; return 'resolved'; } catch (e) { return e; }");
  }
  // Runs the loop until `condition` (script) is true in the page.
  bool wait_for(std::string_view condition, std::chrono::milliseconds timeout = kTimeout) {
    // The loop runs between the checks too, so the page goes on meanwhile.
    return testing_support::poll_until(
        [&] {
          auto result =
              shell_->run_script("return Boolean(" + std::string(condition) + ")", kTimeout);
          if (result && *result == "true") return true;
          shell_->run_until([] { return false; }, 100ms);
          return false;
        },
        timeout, 0ms);
  }

  // Runs the loop until the page's start-up has ended (its status line
  // rewritten), no command is at work and the page has drawn two more frames.
  bool settle() {
    if (!wait_for("document.getElementById('status-message').textContent !== "
                  "'Import a .zip to add it to your library.'"))
      return false;
    if (!shell_->run_until([&] { return commands->idle(); }, kTimeout)) return false;
    return eval(
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
               "return true") == "true";
  }

  // Real key presses in the window, the keyboard put on `first`, the first
  // control Tab reaches: Shift+Tab (which the toolkit gives the page as a
  // key of its own, not "Tab") goes round to `last`, and Tab from there back
  // to `first`, each with its focus ring (saved as <shot>-last/-first.png).
  void expect_tab_goes_round(const std::string& first, const std::string& last,
                             const std::string& shot) {
    GtkWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    gtk_widget_grab_focus(GTK_WIDGET(find_web_view(GTK_WIDGET(window))));
    eval("document.getElementById('" + first + "').focus(); return null");
    ASSERT_EQ(eval(std::string(kKeyboardAt)), "\"" + first + "\"");
    // A press is read once the keyboard has let go of where it was.
    eval(R"(window.moves = 0;
            document.addEventListener("focusout", () => window.moves++);
            return null)");
    const std::string ringed = "return document.activeElement.matches(':focus-visible')";
    const struct {
      guint key;
      GdkModifierType state;
      const std::string& to;
      const char* name;
    } presses[] = {{GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK, last, "last"},
                   {GDK_KEY_Tab, static_cast<GdkModifierType>(0), first, "first"}};
    int moves = 0;
    for (const auto& press : presses) {
      press_key(GTK_WIDGET(window), press.key, press.state);
      EXPECT_TRUE(wait_for("window.moves >= " + std::to_string(++moves))) << press.name;
      EXPECT_EQ(eval(std::string(kKeyboardAt)), "\"" + press.to + "\"") << press.name;
      EXPECT_EQ(eval(ringed), "true") << press.name;
      eval(
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return null");
      save_window_shot(window, shot + "-" + press.name);
    }
  }

  // The commands at work on the shell's command thread.
  struct Commands {
    std::mutex mutex;
    int running = 0;
    void change(int by) {
      std::lock_guard lock(mutex);
      running += by;
    }
    bool idle() {
      std::lock_guard lock(mutex);
      return running == 0;
    }
  };

  static inline HttpServer* server_ = nullptr;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  std::vector<std::string> order;
  std::set<std::string> missing;  // paths the page asked for and did not get
  std::shared_ptr<Commands> commands = std::make_shared<Commands>();
  std::unique_ptr<Shell> shell_;
};

// Counts the turns of the window's message loop while it lives: ticks of a
// short timer on that loop.
class LoopWatch {
 public:
  LoopWatch() { source_ = g_timeout_add(10, &LoopWatch::tick, this); }
  ~LoopWatch() { g_source_remove(source_); }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;
  int ticks() const { return ticks_; }

 private:
  static gboolean tick(gpointer data) {
    ++static_cast<LoopWatch*>(data)->ticks_;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  int ticks_ = 0;
};

TEST_F(AppWindowTest, StartsOnAFreshDataFolderAndShowsThePage) {
  start();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "setup");
  EXPECT_EQ(order[1], "/index.html");
  EXPECT_TRUE(std::filesystem::is_regular_file(data() / "settings.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data() / "registry.json"));
  EXPECT_EQ(eval("return document.title"), "\"QuillMarsh Mod Manager\"");
}

TEST_F(AppWindowTest, WindowIsMainWithTheApplicationIcon) {
  write_settings("", "", true);
  start();
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_window_get_decorated(window));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(960, 720));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  EXPECT_EQ(std::vector<int>(pixels, pixels + 4), (std::vector<int>{0x12, 0x15, 0x1F, 0xFF}));
  EXPECT_EQ(eval("return __QMM__.label"), "\"main\"");
}

TEST_F(AppWindowTest, CommandsReachTheBackEnd) {
  write_settings("", "", true);
  start();
  EXPECT_EQ(
      eval("const s = await __QMM__.invoke('get_settings', {}); return Object.keys(s).sort()"),
      R"(["catalogUrl","gamePath","libraryPath","onboardingComplete"])");
  EXPECT_EQ(rejection("__QMM__.invoke('x', {})"), "\"Command x not found\"");
  EXPECT_EQ(eval("return await __QMM__.app.version()"),
            "\"" QMM_PROJECT_VERSION "\"");  // project()'s
}

TEST_F(AppWindowTest, ShellCallsFollowThePermissionTable) {
  write_settings("", "", true);
  start();
  EXPECT_EQ(eval("return await __QMM__.window.isMaximized()"), "false");
  EXPECT_EQ(rejection("__QMM__.call('window', 'maximize', {label: 'main'})"),
            "\"window.maximize not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(rejection("__QMM__.call('window', 'set_title', {label: 'main', title: 'x'})"),
            "\"window.set_title not allowed on window \\\"main\\\"\"");
  EXPECT_EQ(rejection("__QMM__.opener.openUrl('file:///etc/passwd')"),
            "\"Not allowed to open url file:///etc/passwd\"");
}

TEST_F(AppWindowTest, ServesEveryEmbeddedFileByteForByte) {
  write_settings("", "", true);
  // Loosened only here, so that the page can read the files it is served.
  start([](ShellConfig& config) { config.content_security_policy = "connect-src 'self'"; });
  std::string paths = "[";
  for (const lib::Asset& asset : lib::asset_table())
    paths += "\"" + std::string(asset.path) + "\",";
  paths.back() = ']';
  std::string answer = eval(
      "const out = [];\n"
      "for (const path of " +
      paths +
      ") {\n"
      "  const r = await fetch(path);\n"
      "  const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());\n"
      "  out.push(path + ' ' + r.status + ' ' + r.headers.get('content-type') + ' ' +\n"
      "      Array.from(new Uint8Array(digest), b => b.toString(16).padStart(2, '0')).join(''));\n"
      "}\n"
      "return out;");
  std::string expected = "[";
  for (const lib::Asset& asset : lib::asset_table()) {
    auto bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes.has_value());
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    expected += "\"" + std::string(asset.path) + " 200 " +
                std::string(lib::asset_content_type(asset.path)) + " " + digest + "\",";
    g_free(digest);
  }
  expected.back() = ']';
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(eval("return (await fetch('/nothing-here.html')).status"), "404");
}

// Every local address that the page's files name (src, href, url(), script
// strings) is a file of the table.
TEST(EmbeddedPage, EveryReferencedFileIsEmbedded) {
  const std::regex reference(R"re(["'(`](/(?:assets|ui|fonts)/[^"'()`?#\s]+))re");
  std::set<std::string> named;
  for (const lib::Asset& asset : lib::asset_table()) {
    const std::string_view type = lib::asset_content_type(asset.path);
    if (!type.starts_with("text/")) continue;
    auto text = asset_bytes(asset);
    ASSERT_TRUE(text.has_value());
    for (std::sregex_iterator it(text->begin(), text->end(), reference), end; it != end; ++it)
      named.insert((*it)[1].str());
  }
  EXPECT_FALSE(named.empty());
  for (const std::string& path : named) EXPECT_NE(lib::find_asset(path), nullptr) << path;
}

// The real page under the real content-security policy: it loads with every
// file it asks for answered and nothing refused by the policy.
TEST_F(AppWindowTest, ThePageRunsUnderItsPolicyWithEveryFileAnswered) {
  write_settings("", "", true);
  start();
  WebKitWebView* view = find_web_view(GTK_WIDGET(main_window()));
  ASSERT_NE(view, nullptr);
  // Watches for refusals from the first byte of the page on; loaded anew.
  WebKitUserScript* watch = webkit_user_script_new(
      "window.__violations = [];"
      "document.addEventListener('securitypolicyviolation', (e) =>"
      "  window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watch);
  webkit_user_script_unref(watch);
  eval("location.reload(); return null");
  ASSERT_TRUE(wait_for("Array.isArray(window.__violations) && document.readyState === 'complete'"));
  // Once every font and image has loaded, one refusal of our own goes last:
  // refusals are reported in order, so when it arrives, the page's have too.
  eval(R"(await document.fonts.ready;
          await Promise.all(Array.from(document.images, (i) => i.complete ? null :
              new Promise((r) => { i.onload = r; i.onerror = r; })));
          const marker = document.createElement("img");
          marker.src = "https://127.0.0.1:9/marker.png";
          document.body.append(marker);
          await new Promise((reported) => {
            const check = () => (window.__violations.some((v) => v.includes("127.0.0.1:9"))
                                     ? reported() : setTimeout(check, 10));
            check();
          });
          marker.remove();
          return null;)");
  EXPECT_EQ(eval("return window.__violations.filter((v) => !v.includes('127.0.0.1:9'))"), "[]");
  EXPECT_TRUE(missing.empty()) << *missing.begin();
  EXPECT_NE(std::find(order.begin(), order.end(), "/index.html"), order.end());
  EXPECT_EQ(eval("return document.querySelectorAll('img').length > 0 && "
                 "Array.from(document.images).every((i) => !i.src || i.naturalWidth > 0 || "
                 "!i.getClientRects().length)"),
            "true");
}

// A command that waits on the network runs off the window's loop: while the
// catalogue's answer is held back, the loop keeps turning, the page's timers
// keep ticking and the window buttons answer; once it comes, the command
// ends. (The page's own start-up makes the same check, held back too.)
TEST_F(AppWindowTest, ThePageKeepsRunningWhileACommandWorks) {
  write_settings("", "", true, "/slow");
  start();
  LoopWatch loop;
  EXPECT_EQ(eval(R"(
    window.ticks = 0;
    window.timer = setInterval(() => window.ticks++, 10);
    window.outcome = "waiting";
    window.slow = __QMM__.invoke("check_app_update")
                      .then(() => "answered", () => "failed")
                      .then((o) => (window.outcome = o));
    const maximized = await __QMM__.window.isMaximized();
    await new Promise((ticked) => {
      const check = () => (window.ticks >= 5 ? ticked() : setTimeout(check, 10));
      check();
    });
    return [maximized, window.outcome];)"),
            R"([false,"waiting"])");
  EXPECT_TRUE(shell_->run_until([&] { return loop.ticks() >= 5; }, kTimeout));
  EXPECT_EQ(eval("return window.outcome"), "\"waiting\"");
  slow_gate().set(true);
  EXPECT_EQ(eval("await window.slow; clearInterval(window.timer); return window.outcome"),
            "\"failed\"");
}

// The player's first start on an empty data folder: the start-up step finds
// the game where Steam keeps it under the home folder, and the page opens
// its setup wizard on the game step with that folder, which the wizard's
// own detection finds again.
TEST_F(AppWindowTest, FirstRunShowsTheWizardWhichFindsTheGame) {
  const std::string folder = manager::linux_game_path_candidates(home.path())[0];
  testing_support::write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  start();
  ASSERT_TRUE(wait_for("!document.getElementById('setup-wizard').hidden"));
  EXPECT_EQ(eval(R"(return [document.getElementById("setup-wizard-step").textContent,
                            document.getElementById("wizard-game-path").value,
                            document.getElementById("wizard-game-status").textContent])"),
            "[\"Step 1 of 4\",\"" + folder +
                "\",\"Detected a QuillMarsh folder. Continue, or choose a different one.\"]");
  eval(R"(document.getElementById("wizard-game-path").value = "";
          document.getElementById("btn-wizard-detect-game").click(); return null)");
  ASSERT_TRUE(
      wait_for("document.getElementById('wizard-game-status').textContent.startsWith('Found')"));
  EXPECT_EQ(eval(R"(return [document.getElementById("wizard-game-status").textContent,
                            document.getElementById("wizard-game-path").value])"),
            "[\"Found QuillMarsh at " + folder + "\",\"" + folder + "\"]");
}

// The wizard by the keyboard in the real window, with no loader to fetch:
// Return on Next moves to the loader step, whose Next is disabled, and the
// keyboard goes to Skip; Tab then goes round live controls only (the window
// buttons and the step's), from the last straight back to the first.
TEST_F(AppWindowTest, TheWizardHasNoKeyboardDeadEnd) {
  const std::string folder = manager::linux_game_path_candidates(home.path())[0];
  testing_support::write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  start();
  ASSERT_TRUE(wait_for("!document.getElementById('setup-wizard').hidden"));
  GtkWindow* window = main_window();
  gtk_widget_grab_focus(GTK_WIDGET(find_web_view(GTK_WIDGET(window))));
  eval("document.getElementById('btn-wizard-next').focus(); return null");
  press_key(GTK_WIDGET(window), GDK_KEY_Return);
  ASSERT_TRUE(
      wait_for("document.getElementById('setup-wizard-step').textContent === 'Step 2 of 4' && "
               "document.getElementById('wizard-bepinex-latest').textContent !== 'Checking…'"));
  const std::string at(kKeyboardAt);
  EXPECT_EQ(eval("return document.getElementById('btn-wizard-next').disabled"), "true");
  EXPECT_EQ(eval(at), "\"btn-wizard-skip\"");
  // Each key reaches the page on its own way: a press is read once the
  // keyboard has moved.
  eval(R"(window.moves = 0;
          document.addEventListener("focusin", () => window.moves++);
          return null)");
  std::vector<std::string> stops;
  for (int i = 1; i <= 6; ++i) {
    press_key(GTK_WIDGET(window), GDK_KEY_Tab);
    EXPECT_TRUE(wait_for("window.moves >= " + std::to_string(i)));
    stops.push_back(eval(at));
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"\"btn-win-minimize\"", "\"btn-win-maximize\"",
                                             "\"btn-win-close\"", "\"btn-wizard-back\"",
                                             "\"btn-wizard-skip\"", "\"btn-win-minimize\""}));
}

// Shift+Tab on the first control and Tab on the last go round, in the real
// window: on the main page (Play first, the last row's last control last)
// and in the setup wizard (the window buttons first, Next last).
TEST_F(AppWindowTest, TabGoesRoundThePageBothWays) {
  put_game_and_library({"Alpha", "Beta"});
  start();
  ASSERT_TRUE(settle());
  expect_tab_goes_round("btn-play", "Beta:remove", "tab-round-page");
}

TEST_F(AppWindowTest, TabGoesRoundTheWizardBothWays) {
  const std::string folder = manager::linux_game_path_candidates(home.path())[0];
  testing_support::write_file(std::filesystem::path(folder) / "QuillMarsh.exe", "");
  start();
  ASSERT_TRUE(
      wait_for("!document.getElementById('setup-wizard').hidden && "
               "!document.getElementById('btn-wizard-next').disabled"));
  expect_tab_goes_round("btn-win-minimize", "btn-wizard-next", "tab-round-wizard");
}

// A library of real zips is listed, names as plain text, and the mod's
// toggle enables it: its files land in the game folder and the registry.
TEST_F(AppWindowTest, ListsTheLibraryAndEnablesAModByItsToggle) {
  const auto game = home / "game";
  const auto library = home / "library";
  testing_support::write_file(game / "QuillMarsh.exe", "");
  std::filesystem::create_directories(game / "BepInEx" / "plugins");
  const std::string markup = "<img src=x onerror=alert(1)>";
  for (const auto& [stem, dll] :
       {std::pair<std::string, std::string>{"Fast Travel", "FastTravel.dll"},
        {markup, "Markup.dll"}})
    testing_support::write_file(
        library / (stem + ".zip"),
        zip::testing::build_zip({{.name = dll, .data = "code of " + dll, .method = 8}}));
  write_settings(game.string(), library.string(), true);
  start();
  ASSERT_TRUE(wait_for("document.querySelectorAll('#mod-list .mod-row').length === 2"));
  EXPECT_EQ(eval(R"(const listed = (await __QMM__.invoke("list_mods")).map((m) => m.name).sort();
                    const shown = Array.from(document.querySelectorAll("#mod-list .mod-name"),
                                             (e) => e.textContent).sort();
                    return [shown.length === 2 && listed.join("|") === shown.join("|"),
                            document.querySelectorAll("#mod-list img[src='x']").length];)"),
            "[true,0]");

  eval(
      R"(const mod = (await __QMM__.invoke("list_mods")).find((m) => m.zipFile === "Fast Travel.zip");
          document.querySelector(`.mod-row[data-mod-id="${mod.id}"] .mod-enabled`).click();
          return null;)");
  ASSERT_TRUE(
      wait_for("document.getElementById('status-message').textContent.endsWith('enabled.')"));
  EXPECT_EQ(
      eval(
          R"(const mod = (await __QMM__.invoke("list_mods")).find((m) => m.zipFile === "Fast Travel.zip");
                    const row = document.querySelector(`.mod-row[data-mod-id="${mod.id}"]`);
                    return [mod.installed, row.classList.contains("installed"),
                            row.querySelector(".mod-enabled").checked,
                            document.getElementById("status-message").textContent];)"),
      "[true,true,true,\"" + std::string("Fast Travel enabled.") + "\"]");
  bool extracted = false;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(game / "BepInEx" / "plugins"))
    if (entry.is_regular_file() && entry.path().filename() == "FastTravel.dll")
      extracted = testing_support::read_file(entry.path()) == "code of FastTravel.dll";
  EXPECT_TRUE(extracted);
  EXPECT_NE(testing_support::read_file(data() / "registry.json").find("FastTravel.dll"),
            std::string::npos);
}

// A mod's switch turned with Space from the keyboard: the table is drawn
// anew, and the keyboard is on the same mod's switch again, so that Space
// turns it back.
TEST_F(AppWindowTest, TheKeyboardStaysOnARowsSwitchWhenTheTableIsDrawnAgain) {
  put_game_and_library({"Alpha", "Beta"});
  start();
  ASSERT_TRUE(settle());
  GtkWindow* window = main_window();
  gtk_widget_grab_focus(GTK_WIDGET(find_web_view(GTK_WIDGET(window))));
  const std::string beta_switch =
      "[...document.querySelectorAll('#mod-list .mod-row')].find((r) => "
      "r.querySelector('.mod-name').textContent === 'Beta').querySelector('.mod-enabled')";
  eval(beta_switch + ".focus(); return null");
  for (const char* done : {"Beta enabled.", "Beta disabled. Zip kept in library."}) {
    press_key(GTK_WIDGET(window), GDK_KEY_space);
    ASSERT_TRUE(wait_for("document.getElementById('status-message').textContent === '" +
                         std::string(done) + "'"))
        << done;
    ASSERT_TRUE(shell_->run_until([&] { return commands->idle(); }, kTimeout));
    EXPECT_EQ(eval("return document.activeElement === " + beta_switch), "true") << done;
  }
  EXPECT_EQ(eval("return " + beta_switch + ".checked"), "false");
}

// Shift+Tab from the configuration editor walks up the list of the mod's
// configuration files: each entry's focus ring (the box its outline covers)
// lies inside the list's visible box, not cut off by the scrolling list
// (less than half a pixel of a scrolled entry aside).
TEST_F(AppWindowTest, AConfigFileEntryShowsItsWholeFocusRing) {
  put_game_and_library({"Alpha"});
  const std::vector<std::string> files = {"alpha-a.cfg", "alpha-b.cfg", "alpha-c.cfg",
                                          "alpha-d.cfg", "alpha-e.cfg"};
  for (const std::string& file : files)
    testing_support::write_file(home / "game" / "BepInEx" / "config" / file, "[A]\nx = 1\n");
  start();
  ASSERT_TRUE(settle());
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  gtk_widget_grab_focus(GTK_WIDGET(find_web_view(GTK_WIDGET(window))));
  eval("document.querySelector('#mod-list .btn-mod-settings').click(); return null");
  ASSERT_TRUE(
      wait_for("document.getElementById('config-editor-label').textContent === 'alpha-a.cfg' && "
               "document.activeElement.id === 'config-editor'"));
  eval(R"(window.moves = 0;
          document.addEventListener("focusin", () => window.moves++);
          return null)");
  int moves = 0;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    press_key(GTK_WIDGET(window), GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    EXPECT_TRUE(wait_for("window.moves >= " + std::to_string(++moves))) << *file;
    EXPECT_EQ(eval(R"(const item = document.activeElement;
      const list = item.closest(".config-file-list");
      const style = getComputedStyle(item);
      const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const box = item.getBoundingClientRect();
      const frame = list.getBoundingClientRect();
      const left = frame.left + list.clientLeft, top = frame.top + list.clientTop;
      const drawn = item.matches(".config-file-item:focus-visible") &&
                    style.outlineStyle !== "none" && grow > -box.height / 2;
      const inside = box.left - grow >= left - 0.5 && box.top - grow >= top - 0.5 &&
                     box.right + grow <= left + list.clientWidth + 0.5 &&
                     box.bottom + grow <= top + list.clientHeight + 0.5;
      return [item.textContent, drawn, inside])"),
              "[\"" + *file + "\",true,true]");
    if (file == files.rbegin() || *file == files.front()) {
      eval(
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return null");
      save_window_shot(window, "config-file-focus-" + file->substr(6, 1));
    }
  }
}

void save_window_shot(GtkWindow* window, const std::string& name) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(gdk, nullptr);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  ASSERT_NE(shot, nullptr);
  const auto artifacts = testing_support::build_dir() / "artifacts" / "window";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(
      gdk_pixbuf_save(shot, (artifacts / (name + ".png")).c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

// A library of 21 real zips, the list scrolled: ticking three rows one after
// the other at the places where they were shown ticks exactly those three,
// though the bulk bar appears above the table after the first (WebKit has no
// scroll anchoring of its own to hide a jump).
TEST_F(AppWindowTest, TickedRowsStayUnderThePointerInAScrolledList) {
  std::vector<std::string> stems;
  for (int i = 0; i < 21; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "Mod %02d", i);
    stems.push_back(stem);
  }
  put_game_and_library(stems);
  start();
  ASSERT_TRUE(wait_for("document.querySelectorAll('#mod-list .mod-row').length === 21"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(eval(R"(
    const scroller = document.querySelector(".app-scroll");
    scroller.scrollTop = 600;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await frame();
    const rows = Array.from(document.querySelectorAll("#mod-list .mod-row"));
    const box = (row) => row.querySelector(".mod-select").getBoundingClientRect();
    const first = rows.findIndex((row) => box(row).top > 150);
    const targets = rows.slice(first, first + 3);
    const points = targets.map((row) => [box(row).left + 14, box(row).top + 14]);
    const hit = [];
    for (const [x, y] of points) {
      const element = document.elementFromPoint(x, y);
      hit.push(element?.closest(".mod-row")?.dataset.modId ?? "nothing");
      element?.click();
      await frame();
    }
    const picked = rows.filter((row) => row.querySelector(".mod-select").checked).map((r) => r.dataset.modId);
    const wanted = targets.map((r) => r.dataset.modId);
    return [scroller.scrollTop > 0, !document.getElementById("bulk-bar").hidden,
            JSON.stringify(hit) === JSON.stringify(wanted), JSON.stringify(picked) === JSON.stringify(wanted),
            document.getElementById("bulk-count").textContent];)"),
            R"([true,true,true,true,"3 selected"])");
  // For the review: the bulk bar and the ticked rows together.
  eval(R"(document.getElementById("bulk-bar").scrollIntoView({block: "start"});
          for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
          return null;)");
  save_window_shot(main_window(), "scrolled-list-bulk-bar");

  // While an action is busy the switches stay switches: their own inputs
  // are never shown over them.
  EXPECT_EQ(eval(R"(document.body.classList.add("is-busy");
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await frame();
    const inputs = Array.from(document.querySelectorAll("#mod-list .mod-enabled"));
    return inputs.every((i) => getComputedStyle(i).opacity === "0") &&
           getComputedStyle(document.querySelector("#mod-list .toggle")).opacity === "0.7";)"),
            "true");
  save_window_shot(main_window(), "busy-switches");
  eval("document.body.classList.remove('is-busy'); return null");
}

// The real page's start: from the window's first drawn frame on, the screen
// shows the page's dark background, never a light frame.
TEST_F(AppWindowTest, TheFirstFramesAreTheDarkBackground) {
  write_settings("", "", true);
  ShellConfig config = shell_config(manager::AppHandle{});
  auto opened = open_shell(std::move(config));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  shell_ = std::move(*opened);
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  WebKitWebView* view = find_web_view(GTK_WIDGET(window));
  ASSERT_NE(view, nullptr);
  std::vector<std::uint32_t> light;
  int drawn = 0;
  bool saved = false;
  bool loaded = false;
  int after = 0;
  guint ticker = g_timeout_add(
      16, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  shell_->run_until(
      [&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk && gdk_window_is_viewable(gdk)) {
          // A point of the page's margin, left of the panels.
          GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, 960, 720);
          if (shot) {
            const guchar* p =
                gdk_pixbuf_read_pixels(shot) + 700 * gdk_pixbuf_get_rowstride(shot) + 8 * 3;
            const std::uint32_t colour = (p[0] << 16) | (p[1] << 8) | p[2];
            if (colour != 0) {  // black: mapped, not yet drawn
              ++drawn;
              if (p[0] > 0x40 || p[1] > 0x40 || p[2] > 0x40) light.push_back(colour);
              if (!saved) {
                const auto artifacts = testing_support::build_dir() / "artifacts" / "window";
                std::filesystem::create_directories(artifacts);
                gdk_pixbuf_save(shot, (artifacts / "first-frame.png").c_str(), "png", nullptr,
                                nullptr);
                saved = true;
              }
            }
            g_object_unref(shot);
          }
        }
        loaded = loaded || (!webkit_web_view_is_loading(view) &&
                            webkit_web_view_get_estimated_load_progress(view) >= 1.0);
        return loaded && ++after > 20;
      },
      kTimeout);
  g_source_remove(ticker);
  EXPECT_TRUE(loaded);
  EXPECT_GT(drawn, 0);
  EXPECT_TRUE(light.empty()) << std::hex << light.front();
}

// A game folder with the loader, a library of one mod whose configuration
// file is there; the settings name both.
struct ConfigWorld {
  std::filesystem::path game, library, config;
};

// ---- Closing and questions ---------------------------------------------------------------

// Whether the X window `xid` is still viewable, asked on a display
// connection of the caller's own (so from any thread): a destroyed window is
// not.
bool viewable_on_screen(xcb_connection_t* connection, xcb_window_t xid) {
  xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, xid), nullptr);
  const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  free(reply);
  return viewable;
}

class AppCloseTest : public AppWindowTest {
 protected:
  ConfigWorld world() {
    ConfigWorld w{home / "game", home / "library", home / "game" / "BepInEx" / "config"};
    testing_support::write_file(w.game / "QuillMarsh.exe", "");
    std::filesystem::create_directories(w.game / "BepInEx" / "core");
    std::filesystem::create_directories(w.game / "BepInEx" / "plugins");
    testing_support::write_file(w.config / "coolmod.cfg", "[General]\nSpeed = 1\n");
    testing_support::write_file(
        w.library / "Cool Mod.zip",
        zip::testing::build_zip({{.name = "CoolMod.dll", .data = "code", .method = 8}}));
    write_settings(w.game.string(), w.library.string(), true);
    return w;
  }

  // Clicks the page's own control `id` where it is drawn.
  void click_page(const std::string& id) {
    const std::string at = eval("const box = document.getElementById('" + id +
                                "').getBoundingClientRect();"
                                "return [Math.round(box.left + box.width / 2),"
                                "        Math.round(box.top + box.height / 2)]");
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "[%d,%d]", &x, &y), 2) << at;
    click_view(find_web_view(GTK_WIDGET(main_window())), x, y);
  }

  // Asks the window to close: as the window manager does, or with the
  // page's own close button.
  void ask_to_close(bool page_button) {
    if (page_button)
      click_page("btn-win-close");
    else
      close_as_window_manager(main_window());
  }

  void close_with_unsaved_edits(bool page_button);

  // Opens the mod's settings and waits for its configuration file.
  void open_mod_settings() {
    ASSERT_TRUE(wait_for("document.querySelector('#mod-list .mod-row .btn-mod-settings')"));
    eval("document.querySelector('#mod-list .mod-row .btn-mod-settings').click(); return null");
    ASSERT_TRUE(
        wait_for("document.getElementById('config-editor-label').textContent === 'coolmod.cfg'"));
  }
};

// Without unsaved edits the window manager's close ends the window at once,
// also with the mod-settings dialog open.
TEST_F(AppCloseTest, WindowManagerCloseWithoutEditsClosesAtOnce) {
  world();
  start();
  ASSERT_TRUE(settle());
  open_mod_settings();
  close_as_window_manager(main_window());
  ASSERT_TRUE(
      shell_->run_until([&] { return !shell_->is_open() || open_message_box(); }, kTimeout));
  EXPECT_FALSE(shell_->is_open());
  EXPECT_EQ(open_message_box(), nullptr);
}

// With unsaved edits in the configuration editor a close, from the window
// manager or the page's own button, asks the dialog's own question: No keeps
// the window and the edits; Yes closes, the file as it was.
TEST_F(AppCloseTest, CloseWithUnsavedEditsAsksFirst) {
  for (const bool page_button : {false, true}) {
    SCOPED_TRACE(page_button ? "the page's close button" : "the window manager's close");
    close_with_unsaved_edits(page_button);
  }
}

void AppCloseTest::close_with_unsaved_edits(bool page_button) {
  const ConfigWorld w = world();
  start();
  ASSERT_TRUE(settle());
  open_mod_settings();
  eval(R"(const area = document.getElementById("config-editor");
          area.value += "Typed = 2\n";
          area.dispatchEvent(new Event("input"));
          return null)");
  ASSERT_EQ(eval("return document.getElementById('config-editor-label').textContent"),
            "\"coolmod.cfg (unsaved)\"");
  for (const bool discard : {false, true}) {
    ask_to_close(page_button);
    ASSERT_TRUE(shell_->run_until([] { return open_message_box() != nullptr; }, kTimeout));
    GtkMessageDialog* box = open_message_box();
    EXPECT_EQ(message_text(box), "Discard unsaved config changes?");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Unsaved config changes");
    gtk_dialog_response(GTK_DIALOG(box), discard ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    if (discard) break;
    ASSERT_TRUE(shell_->run_until([] { return open_message_box() == nullptr; }, kTimeout));
    // The page has the answer once it has drawn again.
    eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return null");
    EXPECT_TRUE(shell_->is_open());
    EXPECT_EQ(eval(R"(return [!document.getElementById("mod-settings-dialog").hidden,
                              document.getElementById("config-editor").value,
                              document.getElementById("config-editor-label").textContent])"),
              R"json([true,"[General]\nSpeed = 1\nTyped = 2\n","coolmod.cfg (unsaved)"])json");
  }
  EXPECT_TRUE(shell_->run_until([&] { return !shell_->is_open(); }, kTimeout));
  EXPECT_EQ(testing_support::read_file(w.config / "coolmod.cfg"), "[General]\nSpeed = 1\n");
  shell_.reset();
}

// While a command waits on a server that takes the request and never
// answers (the page's start-up check of the catalogue), a close, from the
// window manager or the page's own button, takes the window off the screen
// while that command still waits. The shell then ends once that command
// has: here once the server answers, which it does when the window has gone
// (or after 10 s, so that a failing case ends).
TEST_F(AppCloseTest, TheWindowLeavesTheScreenAtOnceWhileARequestHangs) {
  for (const bool page_button : {false, true}) {
    SCOPED_TRACE(page_button ? "the page's close button" : "the window manager's close");
    slow_gate().set(false);
    write_settings("", "", true, "/slow");
    start();
    ASSERT_TRUE(shell_->run_until([] { return slow_gate().held > 0; }, kTimeout));
    const auto xid = static_cast<xcb_window_t>(x_window_id(main_window()));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    ASSERT_TRUE(viewable_on_screen(connection, xid));
    std::atomic<bool> asked = false;
    bool gone_while_held = false;
    std::thread watch([&] {
      EXPECT_TRUE(testing_support::poll_until([&] { return asked.load(); }, kTimeout, 1ms))
          << "the close was not asked for";
      gone_while_held = testing_support::poll_until(
                            [&] { return !viewable_on_screen(connection, xid); }, 10s, 5ms) &&
                        slow_gate().held > 0;
      slow_gate().set(true);
    });
    asked = true;
    ask_to_close(page_button);
    EXPECT_TRUE(shell_->run_until([&] { return !shell_->is_open(); }, kTimeout));
    shell_.reset();  // waits for the command
    watch.join();
    xcb_disconnect(connection);
    EXPECT_TRUE(gone_while_held) << "the window stayed on the screen until the command ended";
    EXPECT_TRUE(commands->idle());
  }
}

// Return on a warning takes its cancelling button: the delete question,
// answered with Return, deletes nothing.
TEST_F(AppCloseTest, ReturnOnTheDeleteQuestionKeepsTheZip) {
  const ConfigWorld w = world();
  start();
  ASSERT_TRUE(settle());
  eval("document.querySelector('#mod-list .mod-row .btn-remove').click(); return null");
  ASSERT_TRUE(shell_->run_until([] { return open_message_box() != nullptr; }, kTimeout));
  GtkMessageDialog* box = open_message_box();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Delete mod");
  GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(box));
  ASSERT_TRUE(GTK_IS_BUTTON(focused));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focused)), "Cancel");
  press_key(GTK_WIDGET(box), GDK_KEY_Return);
  ASSERT_TRUE(shell_->run_until([] { return open_message_box() == nullptr; }, kTimeout));
  eval(
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "return null");
  ASSERT_TRUE(shell_->run_until([&] { return commands->idle(); }, kTimeout));
  EXPECT_TRUE(std::filesystem::is_regular_file(w.library / "Cool Mod.zip"));
  EXPECT_EQ(eval(R"(return [document.querySelectorAll("#mod-list .mod-row").length,
                            document.body.classList.contains("is-busy")])"),
            "[1,false]");
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The program itself, started by `launcher` (which this takes); null, with
// the reason as a test failure, when it cannot be started.
GSubprocess* start_program(GSubprocessLauncher* launcher) {
  const std::string program = (testing_support::build_dir() / "quillmarsh-mod-manager").string();
  const char* argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (!child) ADD_FAILURE() << error->message;
  return child;
}

// The program itself when its data folder cannot be made: the setup message
// on stderr, then a message box (closed here by ending the process).
TEST(ProgramStartUp, SetupFailureIsReported) {
  TempDir home;
  testing_support::write_file(home / "not-a-folder", "x");
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_setenv(launcher, "HOME", home.path().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home / "not-a-folder").c_str(), TRUE);
  GSubprocess* child = start_program(launcher);
  ASSERT_NE(child, nullptr);

  GDataInputStream* err = g_data_input_stream_new(g_subprocess_get_stderr_pipe(child));
  struct Line {
    bool done = false;
    std::string text;
  } line;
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
  EXPECT_TRUE(testing_support::poll_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return line.done;
      },
      kTimeout))
      << "the program wrote no line to its standard error";
  EXPECT_TRUE(line.text.starts_with("Failed to setup app: error encountered during setup hook: "))
      << line.text;
  // It must not go on to serve the page: it waits in the message box.
  g_subprocess_force_exit(child);
  g_subprocess_wait(child, nullptr, nullptr);
  g_object_unref(err);
  g_object_unref(child);
}

// A server on 127.0.0.1 that takes connections (the system completes them)
// and never reads nor answers; closed, it resets those it holds.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || bind(fd_, any, size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, any, &size) != 0)
      ADD_FAILURE() << "no silent server";
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close_now(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Whether a connection waits to be taken.
  bool holds_a_connection() const {
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The viewable top-level window of process `pid`, on a display connection
// of the test's own; 0 if none.
xcb_window_t window_of(xcb_connection_t* connection, pid_t pid) {
  const char name[] = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
  if (!atom) return 0;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  xcb_window_t found = 0;
  for (int i = 0; tree && i < xcb_query_tree_children_length(tree) && !found; ++i) {
    const xcb_window_t child = xcb_query_tree_children(tree)[i];
    xcb_get_property_reply_t* owner = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, child, atom->atom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    if (owner && xcb_get_property_value_length(owner) == 4 &&
        *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) ==
            static_cast<std::uint32_t>(pid) &&
        viewable_on_screen(connection, child))
      found = child;
    free(owner);
  }
  free(tree);
  free(atom);
  return found;
}

// Asks window `xid` to close as a window manager does (its close button,
// Alt+F4), from the test's own display connection.
void close_as_window_manager(xcb_connection_t* connection, xcb_window_t xid) {
  auto atom = [&](std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.data()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.window = xid;
  event.type = atom("WM_PROTOCOLS");
  event.format = 32;
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, xid, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

// The program as a player runs it, its catalogue on a server that takes the
// connection and never answers: the window manager's close takes the window
// off the screen while the page's start-up check of the catalogue still
// waits (for a minute, were the server to stay). Once the server goes, that
// check fails and the program ends as it should.
TEST(ProgramWindow, ACloseLeavesTheScreenAtOnceWhileARequestHangs) {
  TempDir home;
  SilentServer server;
  testing_support::write_file(home / "data" / kDataFolderName / "settings.json",
                              "{\"gamePath\":\"\",\"catalogUrl\":\"" + server.url("/catalog") +
                                  "\",\"libraryPath\":\"\",\"onboardingComplete\":true}");
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  const std::pair<const char*, std::string> env[] = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
      {"QMM_BEPINEX_BUILDS_URL", server.url("/bepinex")},
      {"QMM_NEXUS_GRAPHQL_URL", server.url("/graphql")},
      {"http_proxy", "http://127.0.0.1:9"},
      {"https_proxy", "http://127.0.0.1:9"},
      {"NO_PROXY", "127.0.0.1"},
  };
  for (const auto& [name, value] : env)
    g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);
  GSubprocess* child = start_program(launcher);
  ASSERT_NE(child, nullptr);
  const pid_t pid = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(child)));
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);

  // A whole program's start, its page's included, up to the check's request:
  // on a machine loaded to several times its cores that alone can take
  // longer than one step of a test that already runs. What was not seen is
  // also told below, each on its own.
  xcb_window_t xid = 0;
  EXPECT_TRUE(testing_support::poll_until(
      [&] {
        xid = window_of(connection, pid);
        return xid && server.holds_a_connection();
      },
      4 * kTimeout))
      << "the program's window and the check's request were not both seen";
  EXPECT_TRUE(server.holds_a_connection());
  ASSERT_NE(xid, 0u);
  close_as_window_manager(connection, xid);
  EXPECT_TRUE(testing_support::poll_until([&] { return !viewable_on_screen(connection, xid); },
                                          kTimeout, 5ms))
      << "the window stayed on the screen while the check waited";
  xcb_disconnect(connection);

  server.close_now();
  bool ended = false;
  g_subprocess_wait_async(
      child, nullptr,
      +[](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &ended);
  EXPECT_TRUE(testing_support::poll_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return ended;
      },
      kTimeout))
      << "the program did not end once the check's server had closed";
  if (ended) {
    EXPECT_TRUE(g_subprocess_get_if_exited(child));
    EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
  } else {
    g_subprocess_force_exit(child);
    g_subprocess_wait(child, nullptr, nullptr);
  }
  g_object_unref(child);
}

}  // namespace
}  // namespace app

// Xlib's macros (Status, None, True...) would clash with the names above, so
// it comes last, for this one helper.
#include <gdk/gdkx.h>

namespace app {
namespace {

// The X message a window manager sends for its close button or Alt+F4.
void close_as_window_manager(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_TRUE(gdk && GDK_IS_X11_WINDOW(gdk));
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, GDK_WINDOW_XID(gdk), False, NoEventMask, &event);
  XFlush(display);
}

unsigned long x_window_id(GtkWindow* window) {
  return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
}

}  // namespace
}  // namespace app
