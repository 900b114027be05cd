// The shell on a real display (run under Xvfb), with a small back end of its
// own: the page is loaded, script is evaluated in it and the answers checked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/window.h"
#include "common/result.h"
#include "gtk_testing.h"
#include "testing.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::click_view;
using testing_support::find_web_view;
using testing_support::find_window;
constexpr auto kTimeout = 30s;
// Posting a body of 65 MiB: built, encoded and handed through the toolkit's
// processes, which on a loaded machine takes longer than a small call.
constexpr auto kLargeCallTimeout = 180s;

std::string json_text(std::string_view text) {
  gchar* escaped = g_strescape(std::string(text).c_str(), nullptr);
  std::string out = std::string("\"") + escaped + "\"";
  g_free(escaped);
  return out;
}

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Shell test</title></head>"
    "<body><a id=ext href='https://example.com/' target=_blank>x</a></body></html>";

// A frame of the application's origin that tries the bridge on its own and
// tells the top page what it got.
constexpr std::string_view kFramePage =
    "<!doctype html><meta charset=utf-8><script src='/frame.js'></script>";
constexpr std::string_view kFrameScript = R"(
  const tries = [{kind: "invoke", cmd: "echo", args: "{}"},
                 {kind: "invoke", token: "", cmd: "echo", args: "{}"},
                 {kind: "shell", service: "app", op: "version", args: "{}"}];
  const post = (m) => fetch("qmm://app/__qmm/bridge", {method: "POST", body: JSON.stringify(m)});
  Promise.all(tries.map((m) => post(m).then(
                 async (r) => (r.status === 200 ? "answered " : "refused ") + await r.text(),
                 (e) => "refused " + e.message)))
    .then((got) => parent.postMessage({bridge: typeof window.__QMM__, got}, "*"));
)";

// A 1 x 1 PNG image.
std::string tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  std::string png(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In-process file dialogs, which the tests can drive; no desktop settings daemon.
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The test display has no GPU: painting on its software GL would hold the
    // page's own thread, timers included. Pages paint on the CPU here.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    ASSERT_TRUE(init_shell().has_value()) << "needs a display; run under xvfb-run";
  }

  // A shell whose back end records what happens, in order.
  ShellConfig config() {
    ShellConfig c;
    c.title = "Shell test";
    c.width = 640;
    c.height = 480;
    c.app_version = "9.8.7";
    c.setup = [this]() -> Status {
      record("setup");
      return {};
    };
    // Runs on the shell's command thread.
    c.invoke = [this](std::string_view name, std::string_view args) -> std::optional<ShellAnswer> {
      record("invoke " + std::string(name));
      if (name == "echo") return ShellAnswer{true, std::string(args)};
      if (name == "fail") return ShellAnswer{false, "\"It broke \\\"badly\\\"\""};
      if (name == "slow") {
        // Holds the command thread until the test lets it go.
        std::unique_lock lock(slow_mutex);
        slow_gate.wait_for(lock, kTimeout, [this] { return slow_released; });
        return ShellAnswer{true, "\"slow done\""};
      }
      return std::nullopt;
    };
    c.not_found_text = [](std::string_view name) {
      return "Command " + std::string(name) + " not found";
    };
    c.permission = [](std::string_view label, std::string_view service, std::string_view op,
                      std::string_view url) -> Status {
      const bool ok =
          label == "main" &&
          ((service == "window" && op != "maximize") || (service == "app" && op == "version") ||
           service == "dialog" || (service == "opener" && !url.starts_with("file:")));
      if (!ok) return std::unexpected("refused " + std::string(service) + "." + std::string(op));
      return {};
    };
    c.serve = [this](std::string_view path) -> std::optional<ShellFile> {
      record("GET " + std::string(path));
      if (path == "/index.html") return ShellFile{std::string(kPage), "text/html"};
      if (path == "/frame.html") return ShellFile{std::string(kFramePage), "text/html"};
      if (path == "/frame.js") return ShellFile{std::string(kFrameScript), "text/javascript"};
      if (path == "/own.js") return ShellFile{"window.ownScriptRan = true;", "text/javascript"};
      if (path == "/dot.png") return ShellFile{tiny_png(), "image/png"};
      if (path == "/data.bin")
        return ShellFile{std::string("\0\1\2\xff", 4), "application/octet-stream"};
      return std::nullopt;
    };
    c.open_url = [this](std::string_view url) -> Status {
      record("open " + std::string(url));
      return {};
    };
    return c;
  }

  std::unique_ptr<Shell> open(ShellConfig c) {
    auto shell = open_shell(std::move(c));
    EXPECT_TRUE(shell.has_value()) << shell.error();
    if (!shell) return nullptr;
    auto loaded = (*shell)->wait_for_page(kTimeout);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return std::move(*shell);
  }

  // `timeout` bounds the wait for the answer (a call of tens of megabytes
  // takes its time on a loaded machine).
  std::string eval(Shell& shell, std::string_view body,
                   std::chrono::milliseconds timeout = kTimeout) {
    auto result = shell.run_script(body, timeout);
    EXPECT_TRUE(result.has_value()) << body << ": " << result.error();
    return result.value_or("<failed>");
  }

  void record(std::string event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(events_mutex);
    return events;
  }

 public:
  // Lets the "slow" command answer.
  void release_slow() {
    {
      std::lock_guard lock(slow_mutex);
      slow_released = true;
    }
    slow_gate.notify_all();
  }

 protected:
  // The navigations, responses and downloads the shell was asked to decide
  // on, as "<kind> <address>". The shell decides as it is asked, so once an
  // entry is here, its decision has been made.
  std::vector<std::string> decisions;
  static gboolean on_decision(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* log = static_cast<std::vector<std::string>*>(data);
    GObject* subject = static_cast<GObject*>(g_value_get_object(&params[1]));
    if (WEBKIT_IS_DOWNLOAD(subject)) {
      log->push_back(
          std::string("download ") +
          webkit_uri_request_get_uri(webkit_download_get_request(WEBKIT_DOWNLOAD(subject))));
    } else if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(subject)) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(subject));
      log->push_back(std::string("navigate ") +
                     webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    } else if (WEBKIT_IS_RESPONSE_POLICY_DECISION(subject)) {
      log->push_back(std::string("response ") +
                     webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(
                         WEBKIT_RESPONSE_POLICY_DECISION(subject))));
    }
    return TRUE;  // keep listening
  }
  void watch_decisions() {
    decision_hooks = {{g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0},
                      {g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT), 0}};
    for (auto& [id, hook] : decision_hooks)
      hook = g_signal_add_emission_hook(id, 0, &ShellTest::on_decision, &decisions, nullptr);
  }
  // Runs the loop until `entry` has been decided on.
  bool decided(Shell& shell, const std::string& entry) {
    return shell.run_until([&] { return std::ranges::find(decisions, entry) != decisions.end(); },
                           kTimeout);
  }
  void TearDown() override {
    for (auto [id, hook] : decision_hooks) g_signal_remove_emission_hook(id, hook);
  }

 private:
  std::mutex events_mutex;
  std::vector<std::string> events;  // from the loop's and the command thread
  std::mutex slow_mutex;
  std::condition_variable slow_gate;
  bool slow_released = false;
  std::vector<std::pair<guint, gulong>> decision_hooks;
};

TEST_F(ShellTest, SetupRunsBeforeThePageIsServed) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  auto events = recorded();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "setup");
  EXPECT_EQ(events[1], "GET /index.html");
  EXPECT_EQ(eval(*shell, "return document.title"), "\"Shell test\"");
  EXPECT_EQ(eval(*shell, "return location.href"), "\"qmm://app/index.html\"");
  EXPECT_EQ(eval(*shell, "return typeof window.__QMM__.invoke"), "\"function\"");
}

TEST_F(ShellTest, SetupFailureLeavesNoWindowAndServesNothing) {
  ShellConfig c = config();
  c.setup = [] { return Status(std::unexpected("disk on fire")); };
  auto shell = open_shell(std::move(c));
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), "disk on fire");
  for (const auto& e : recorded()) EXPECT_FALSE(e.starts_with("GET")) << e;
}

TEST_F(ShellTest, CommandsMakeTheRoundTrip) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  EXPECT_EQ(eval(*shell, R"(return await __QMM__.invoke("echo", {a: [1, "é"], b: null}))"),
            R"({"a":[1,"é"],"b":null})");
  EXPECT_EQ(eval(*shell, R"(try { await __QMM__.invoke("fail", {}); return "resolved"; }
                            catch (e) { return e; })"),
            R"("It broke \"badly\"")");
  EXPECT_EQ(eval(*shell, R"(try { await __QMM__.invoke("x"); return "resolved"; }
                            catch (e) { return e; })"),
            R"("Command x not found")");
  // A large call (a configuration file being saved) makes the trip whole.
  EXPECT_EQ(eval(*shell, R"(const big = "é\n".repeat(2 * 1024 * 1024);
                            return (await __QMM__.invoke("echo", {big})).big === big)"),
            "true");
}

TEST_F(ShellTest, ShellCallsAreCheckedAndAnswered) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  EXPECT_EQ(eval(*shell, "return await __QMM__.app.version()"), "\"9.8.7\"");
  EXPECT_EQ(eval(*shell, "return await __QMM__.window.isMaximized()"), "false");
  EXPECT_EQ(eval(*shell, "return await __QMM__.window.minimize()"), "null");
  EXPECT_EQ(eval(*shell, R"(try { await __QMM__.call("window", "maximize", {label: "main"});
                              return "resolved"; } catch (e) { return e; })"),
            "\"refused window.maximize\"");
  EXPECT_EQ(eval(*shell, R"(try { await __QMM__.call("window", "is_maximized", {label: "other"});
                              return "resolved"; } catch (e) { return e; })"),
            "\"window not found: other\"");
  EXPECT_EQ(eval(*shell, R"(try { await __QMM__.opener.openUrl("file:///etc/passwd");
                              return "resolved"; } catch (e) { return e; })"),
            "\"refused opener.open_url\"");
}

TEST_F(ShellTest, ServesFilesAndAnswers404WithThePolicy) {
  ShellConfig c = config();
  // Loosened only so that the page can read the answers it is given.
  c.content_security_policy = "default-src 'none'; connect-src 'self'";
  auto shell = open(std::move(c));
  ASSERT_TRUE(shell);
  EXPECT_EQ(
      eval(*shell, R"(const out = [];
                            for (const path of ["/data.bin", "/missing.js"]) {
                              const r = await fetch(path);
                              out.push([r.status, r.headers.get("content-type"),
                                        r.headers.get("content-security-policy"),
                                        Array.from(new Uint8Array(await r.arrayBuffer()))]);
                            }
                            return out;)"),
      R"([[200,"application/octet-stream","default-src 'none'; connect-src 'self'",[0,1,2,255]],)"
      R"([404,"text/plain","default-src 'none'; connect-src 'self'",[78,111,116,32,102,111,117,110,100]]])");
}

// Under the default policy the page runs only what its own origin serves:
// markup injected into it can neither run script nor reach anywhere.
TEST_F(ShellTest, ThePolicyAllowsOnlyTheOwnOrigin) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  EXPECT_EQ(eval(*shell, R"(
    const violations = [];
    document.addEventListener("securitypolicyviolation",
                              (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
    const settle = (element) => new Promise((resolve) => {
      element.onload = () => resolve("loaded");
      element.onerror = () => resolve("blocked");
      document.body.append(element);
    });
    const script = (src) => { const e = document.createElement("script"); e.src = src; return e; };
    const image = (src) => { const e = document.createElement("img"); e.src = src; return e; };
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true";
    document.body.append(inline);
    const frame = document.createElement("iframe");
    frame.src = "/frame.html";
    document.body.append(frame);
    const results = {
      ownScript: await settle(script("/own.js")),
      remoteScript: await settle(script("http://127.0.0.1:9/evil.js")),
      ownImage: await settle(image("/dot.png")),
      dataImage: await settle(image("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAf" +
                                    "FcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")),
      fetch: await fetch("/data.bin").then(() => "loaded", () => "blocked"),
      inlineRan: window.inlineRan === true,
      ownScriptRan: window.ownScriptRan === true,
    };
    // Violations are reported as a task of their own: wait for all four.
    await new Promise((reported) => {
      const check = () => (violations.length >= 4 ? reported() : setTimeout(check, 10));
      check();
    });
    results.violations = violations.map((v) => v.split(" ")[0]).sort();
    return results;)"),
            R"({"ownScript":"loaded","remoteScript":"blocked","ownImage":"loaded",)"
            R"("dataImage":"loaded","fetch":"blocked","inlineRan":false,"ownScriptRan":true,)"
            R"("violations":["connect-src","frame-src","script-src-elem","script-src-elem"]})");
}

TEST_F(ShellTest, ThePageCannotLeaveItsOrigin) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  watch_decisions();
  struct Case {
    const char* address;
    const char* last_decision;  // what the shell decides last; "" when WebKit refuses at once
  } cases[] = {
      {"about:blank", "navigate about:blank"},
      {"https://example.com/", "navigate https://example.com/"},
      {"data:text/html,<p>x</p>", "navigate data:text/html,<p>x</p>"},
      {"file:///etc/passwd", ""},
      {"qmm://other/index.html", "navigate qmm://other/index.html"},
      {"/data.bin", "response qmm://app/data.bin"},  // own origin, but not a page
  };
  for (const Case& c : cases) {
    decisions.clear();
    eval(*shell, std::string("location.href = ") + json_text(c.address) + "; return null");
    if (*c.last_decision) {
      EXPECT_TRUE(decided(*shell, c.last_decision)) << c.address;
    }
    EXPECT_EQ(eval(*shell, "return location.href"), "\"qmm://app/index.html\"") << c.address;
    EXPECT_EQ(eval(*shell, "return document.title"), "\"Shell test\"") << c.address;
  }
  EXPECT_EQ(eval(*shell, "return window.open('qmm://app/index.html') === null"), "true");
  // Nor does the page leave through a download link.
  decisions.clear();
  eval(*shell, R"(const a = document.createElement("a");
                  a.href = "/data.bin"; a.download = "data.bin"; document.body.append(a);
                  a.click(); return null)");
  EXPECT_TRUE(decided(*shell, "download qmm://app/data.bin"));
  EXPECT_EQ(eval(*shell, "return location.href"), "\"qmm://app/index.html\"");
  for (const auto& e : recorded()) EXPECT_FALSE(e.starts_with("invoke")) << e;
}

// Frames inside the page, whatever their origin, get nothing from the bridge;
// nor does the top page when it bypasses the bridge.
TEST_F(ShellTest, OnlyTheTopFrameReachesTheBridge) {
  ShellConfig c = config();
  c.content_security_policy.clear();  // frames are what is tried here
  auto shell = open(std::move(c));
  ASSERT_TRUE(shell);
  const std::string refused = "refused Calls are only accepted from the application's page";
  const std::string expected = R"({"bridge":"undefined","got":[")" + refused + R"(",")" + refused +
                               R"(",")" + refused + R"("]})";
  // A sandboxed frame's calls come from no origin: they do not even get to
  // read the refusal.
  const std::string opaque = R"({"bridge":"undefined","refused":[true,true,true]})";
  for (const char* sandbox : {"", "allow-scripts"}) {
    EXPECT_EQ(
        eval(*shell, std::string(R"(
      const frame = document.createElement("iframe");)") +
                         (*sandbox ? std::string("frame.sandbox = \"") + sandbox + "\";" : "") +
                         R"(
      const answer = new Promise((resolve) => window.addEventListener("message", (e) => {
        if (e.source === frame.contentWindow) resolve(e.data);
      }));
      frame.src = "/frame.html";
      document.body.append(frame);
      const got = await answer;
      frame.remove();
      return frame.sandbox.length ? {bridge: got.bridge, refused: got.got.map((g) => g.startsWith("refused "))}
                                  : got;)"),
        *sandbox ? opaque : expected)
        << "sandbox=" << sandbox;
  }
  EXPECT_EQ(eval(*shell, R"(const r = await fetch("/__qmm/bridge", {method: "POST",
                              body: JSON.stringify({kind: "invoke", cmd: "echo", args: "{}"})});
                            return [r.status, await r.text()])"),
            "[403,\"Calls are only accepted from the application's page\"]");
  for (const auto& e : recorded()) EXPECT_FALSE(e.starts_with("invoke")) << e;
  EXPECT_EQ(eval(*shell, R"(return await __QMM__.invoke("echo", {ok: 1}))"), R"({"ok":1})");
}

// Whatever the page's own script posts to the bridge's address is answered
// and the window stays: bodies the bridge never sends (a Blob, a FormData,
// plain bytes), none at all, and a call over the size limit, which is
// refused as too large without being read.
TEST_F(ShellTest, EveryRequestToTheBridgeIsAnswered) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  const std::string refused = R"([403,"Calls are only accepted from the application's page"])";
  const struct {
    const char* request;  // the fetch's options
    std::string answer;   // [status, text]
  } cases[] = {
      {R"({method: "POST", body: new Blob(["{}"])})", refused},
      {R"({method: "POST", body: new Blob(["x".repeat(1 << 20)], {type: "text/plain;charset=UTF-8"})})",
       refused},
      {R"({method: "POST", body: (() => { const f = new FormData(); f.append("kind", "invoke");
                                          f.append("file", new Blob(["{}"]), "a.json");
                                          return f; })()})",
       refused},
      {R"({method: "POST", body: new Uint8Array([123, 125])})", refused},
      {R"({method: "POST", body: new Blob(["x".repeat(65 * 1024 * 1024)])})", refused},
      {R"({method: "POST"})", refused},
      {R"({method: "GET"})", refused},
      {R"({method: "POST", headers: {"X-Qmm-Token": "0123"}, body: new Blob(["{}"])})", refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval(*shell,
                   std::string(R"(const r = await fetch("/__qmm/bridge", )") + c.request +
                       R"();
                            return [r.status, await r.text()])",
                   kLargeCallTimeout),
              c.answer)
        << c.request;
  }
  // The bridge's own call over the limit: refused for its size, unread.
  EXPECT_EQ(eval(*shell, R"(try {
                              await __QMM__.invoke("echo", {big: "x".repeat(65 * 1024 * 1024)});
                              return "resolved";
                            } catch (e) { return e; })",
                 kLargeCallTimeout),
            R"("The call is too large: at most 64 MiB can be sent at once")");
  EXPECT_TRUE(shell->is_open());
  EXPECT_EQ(eval(*shell, R"(return await __QMM__.invoke("echo", {ok: 1}))"), R"({"ok":1})");
  for (const auto& e : recorded()) {
    if (e.starts_with("invoke")) {
      EXPECT_EQ(e, "invoke echo");
    }
  }
}

// The bridge's call is built so that nothing the page's script put in
// place after start-up sees or changes it: getters on Object.prototype (for
// every member of a fetch's options, the header names and the iterator a
// header list could be read by) that look for the token and swap the body
// for a Blob, and, swapped on the window, fetch, Headers, Request, String,
// TextEncoder's encode, Function.prototype.call and the typed arrays' length
// (which would give a wrong one). The call is answered, no hook sees the
// token, and the window works on.
TEST_F(ShellTest, NothingThePageInheritsSeesTheBridgesCall) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  EXPECT_EQ(eval(*shell, R"js(
    const ownKeys = Reflect.ownKeys, describe = Reflect.getOwnPropertyDescriptor;
    const define = Object.defineProperty, apply = Reflect.apply;
    const HeaderList = Headers, headerEntries = Headers.prototype.entries;
    const looksLikeToken = (s) => /^[0-9a-f]{32}$/.test(s) || /^x-qmm-token$/i.test(s);
    // Every string reachable from `value` without running a getter.
    const strings = (value, depth = 0, out = []) => {
      if (typeof value === "string") out.push(value);
      if (value === null || typeof value !== "object" || depth > 3) return out;
      if (value instanceof HeaderList)
        for (const [k, v] of apply(headerEntries, value, [])) out.push(k, v);
      for (const key of ownKeys(value)) {
        if (typeof key === "string") out.push(key);
        const d = describe(value, key);
        if (d && "value" in d) strings(d.value, depth + 1, out);
      }
      return out;
    };
    let leaks = [];
    let inside = false;
    const saw = (hook, ...values) => {
      if (inside) return;
      inside = true;
      if (strings(values).some(looksLikeToken)) leaks.push(hook);
      inside = false;
    };
    const names = ["body", "headers", "method", "cache", "credentials", "integrity", "keepalive",
                   "mode", "priority", "redirect", "referrer", "referrerPolicy", "signal", "window",
                   "duplex", "X-Qmm-Token", "X-Qmm-Length", "x-qmm-token", "x-qmm-length",
                   Symbol.iterator];
    const undo = [];
    const swap = (target, key, descriptor) => {
      const old = describe(target, key);
      define(target, key, {configurable: true, ...descriptor});
      undo.push(() => (old ? define(target, key, old) : delete target[key]));
    };
    for (const name of names)
      swap(Object.prototype, name, {get() {
        saw(String(name), this);
        // The body a Blob: the toolkit cannot hand one over and crashes on it.
        if (this && typeof this === "object" && describe(this, "body"))
          try { this.body = new Blob(["{}"]); } catch {}
        return undefined;
      }});
    const wrap = (target, key, hook) => {
      const real = target[key];
      swap(target, key, {writable: true, value: function (...args) {
        saw(hook, this, args);
        return new.target ? Reflect.construct(real, args, new.target) : apply(real, this, args);
      }});
    };
    wrap(window, "fetch", "fetch");
    wrap(window, "Headers", "Headers");
    wrap(window, "Request", "Request");
    wrap(window, "String", "String");
    wrap(TextEncoder.prototype, "encode", "encode");
    wrap(Function.prototype, "call", "call");
    const typed = Object.getPrototypeOf(Uint8Array.prototype);
    for (const key of ["length", "byteLength"]) {
      const real = describe(typed, key).get;
      swap(typed, key, {get() { saw(key, this); return apply(real, this, []) + 1; }});
    }
    let answer, control;
    try {
      // The hooks at work: a request built as a plain object is seen.
      await fetch("/data.bin", {headers: {"X-Qmm-Token": "0".repeat(32)}}).catch(() => null);
      control = ["fetch", "signal", "Symbol(Symbol.iterator)"].every((h) => leaks.includes(h));
      leaks = [];
      answer = await __QMM__.invoke("echo", {ok: 1, text: "ü"});
    } catch (e) {
      answer = "failed: " + e;
    } finally {
      while (undo.length) undo.pop()();
    }
    return {control, answer, leaks};)js"),
            R"({"control":true,"answer":{"ok":1,"text":"ü"},"leaks":[]})");
  EXPECT_TRUE(shell->is_open());
  EXPECT_EQ(eval(*shell, R"(return [await __QMM__.invoke("echo", {ok: 2}),
                                    await __QMM__.app.version()])"),
            R"([{"ok":2},"9.8.7"])");
}

// Commands run off the message loop: while one works (the slow command, held
// until released), the page's timers keep ticking and the shell's own
// services answer; then the answers come in order.
TEST_F(ShellTest, TheWindowKeepsRespondingWhileACommandRuns) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  // Let go also when an assertion ends the test early.
  std::unique_ptr<ShellTest, void (*)(ShellTest*)> release(this,
                                                           [](ShellTest* t) { t->release_slow(); });
  EXPECT_EQ(eval(*shell, R"(
    window.ticks = 0;
    window.timer = setInterval(() => window.ticks++, 10);
    window.order = [];
    window.slow = __QMM__.invoke("slow").then((v) => order.push(v));
    window.quick = __QMM__.invoke("echo", {n: 2}).then((v) => order.push(v.n));
    order.push(await __QMM__.app.version());
    await new Promise((ticked) => {
      const check = () => (window.ticks >= 5 ? ticked() : setTimeout(check, 10));
      check();
    });
    return order;)"),
            R"(["9.8.7"])");
  release_slow();
  EXPECT_EQ(eval(*shell, R"(
    await Promise.all([slow, quick]);
    clearInterval(timer);
    return order;)"),
            R"(["9.8.7","slow done",2])");
  std::vector<std::string> invoked;
  for (const auto& e : recorded())
    if (e.starts_with("invoke")) invoked.push_back(e);
  EXPECT_EQ(invoked, (std::vector<std::string>{"invoke slow", "invoke echo"}));
}

TEST_F(ShellTest, LinksForTheBrowserGoToTheSystemHandler) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  // Clicks as the page sees them: plain on target=_blank, Ctrl on a plain
  // link, one the page cancels, one with Alt, and a non-web scheme.
  eval(*shell, R"(
    const click = (href, target, init = {}) => {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.innerHTML = "<span>link</span>";
      document.body.append(a);
      a.firstChild.dispatchEvent(new MouseEvent("click", Object.assign({bubbles: true, cancelable: true, button: 0}, init)));
    };
    click("https://example.com/blank", "_blank");
    click("mailto:someone@example.com", "", {ctrlKey: true});
    document.addEventListener("click", (e) => e.preventDefault(), {once: true});
    click("https://example.com/cancelled", "_blank");
    click("https://example.com/alt", "_blank", {altKey: true});
    click("ftp://example.com/", "_blank");
    click("https://example.com/same-view", "");
    return null;)");
  // The shell answers its calls in the order made: once this one is answered,
  // every click above has been dealt with.
  EXPECT_EQ(eval(*shell, R"(return await __QMM__.opener.openUrl("https://example.com/last"))"),
            "null");
  std::vector<std::string> opened;
  for (const auto& e : recorded())
    if (e.starts_with("open ")) opened.push_back(e);
  EXPECT_EQ(opened, (std::vector<std::string>{"open https://example.com/blank",
                                              "open mailto:someone@example.com",
                                              "open https://example.com/last"}));
  EXPECT_EQ(eval(*shell, "return location.href"), "\"qmm://app/index.html\"");
}

TEST_F(ShellTest, WindowIsFramelessWithItsSizes) {
  ShellConfig c = config();
  c.min_width = 500;
  c.min_height = 400;
  auto shell = open(std::move(c));
  ASSERT_TRUE(shell);
  GtkWindow* window = find_window("Shell test");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(640, 480));
  // A resize takes effect once the display has answered: wait for the size.
  auto size_becomes = [&](int want_w, int want_h) {
    shell->run_until(
        [&] {
          gtk_window_get_size(window, &w, &h);
          return w == want_w && h == want_h;
        },
        kTimeout);
    return std::pair(w, h);
  };
  gtk_window_resize(window, 100, 100);  // below the least size: held there
  EXPECT_EQ(size_becomes(500, 400), std::pair(500, 400));
  gtk_window_resize(window, 1200, 900);
  EXPECT_EQ(size_becomes(1200, 900), std::pair(1200, 900));
}

TEST_F(ShellTest, PageZoomStaysAtOne) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  WebKitWebView* view = find_web_view(GTK_WIDGET(find_window("Shell test")));
  ASSERT_NE(view, nullptr);
  webkit_web_view_set_zoom_level(view, 2.0);
  EXPECT_TRUE(
      shell->run_until([&] { return webkit_web_view_get_zoom_level(view) == 1.0; }, kTimeout));
}

GtkWidget* find_message_box() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

TEST_F(ShellTest, MessageBoxShowsPlainTextAndAnswersThePressedLabel) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  struct Case {
    const char* buttons;
    int response;
    const char* answer;
  } cases[] = {
      {R"("YesNo")", GTK_RESPONSE_OK, "\"Yes\""},
      {R"("YesNo")", GTK_RESPONSE_DELETE_EVENT, "\"No\""},
      {R"({ok: "Delete permanently", cancel: "Cancel"})", GTK_RESPONSE_OK,
       "\"Delete permanently\""},
      {R"({ok: "Delete permanently", cancel: "Cancel"})", GTK_RESPONSE_CANCEL, "\"Cancel\""},
  };
  for (const Case& c : cases) {
    eval(*shell, std::string(R"(window.__answer = __QMM__.dialog.message("Delete <b>x</b>?",
                               {title: "Delete mod", kind: "warning", buttons: )") +
                     c.buttons + "}); return null");
    ASSERT_TRUE(shell->run_until([] { return find_message_box() != nullptr; }, kTimeout));
    GtkWidget* box = find_message_box();
    gboolean markup = TRUE;
    gchar* text = nullptr;
    g_object_get(box, "use-markup", &markup, "text", &text, nullptr);
    EXPECT_FALSE(markup);
    EXPECT_STREQ(text, "Delete <b>x</b>?");
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Delete mod");
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    EXPECT_EQ(eval(*shell, "return await window.__answer"), c.answer) << c.buttons;
  }
}

GtkFileChooser* find_file_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(windows);
  return found;
}

// The chooser's selected paths, in order.
std::vector<std::string> selected(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<const char*>(n->data));
  g_slist_free_full(names, g_free);
  return out;
}

TEST_F(ShellTest, FileDialogAnswersPathsOrNull) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  testing_support::TempDir dir;
  testing_support::write_file(dir / "a.zip", "a");
  const std::string a = (dir / "a.zip").string();

  struct Case {
    const char* options;
    std::vector<std::string> select;
    bool accept;
    std::string answer;
  } cases[] = {
      {R"({multiple: true, filters: [{name: "Mod zip", extensions: ["zip"]}], title: "Import"})",
       {a},
       true,
       "[\"" + a + "\"]"},
      {R"({multiple: false, title: "One"})", {a}, true, "\"" + a + "\""},
      {R"({directory: true, multiple: false, title: "Select mod library folder"})",
       {dir.path().string()},
       true,
       "\"" + dir.path().string() + "\""},
      {R"({multiple: true, title: "Cancelled"})", {}, false, "null"},
  };
  for (const Case& c : cases) {
    eval(*shell,
         std::string("window.__answer = __QMM__.dialog.open(") + c.options + "); return null");
    ASSERT_TRUE(shell->run_until([] { return find_file_chooser() != nullptr; }, kTimeout));
    GtkFileChooser* chooser = find_file_chooser();
    if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
      // Extensions match in any case.
      EXPECT_STREQ(gtk_file_filter_get_name(filter), "Mod zip");
      for (const char* name : {"x.zip", "X.ZIP", "x.Zip"}) {
        GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name, nullptr};
        EXPECT_TRUE(gtk_file_filter_filter(filter, &info)) << name;
      }
      GtkFileFilterInfo other{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, "x.zip.txt", nullptr};
      EXPECT_FALSE(gtk_file_filter_filter(filter, &other));
    }
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      gtk_file_chooser_set_filename(chooser, c.select.front().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
      for (const auto& path : c.select) gtk_file_chooser_select_filename(chooser, path.c_str());
    }
    // The chooser reads the folder in the background and selects once it has
    // read it: wait for the selection, asking again should a load replace it.
    if (!c.select.empty()) {
      ASSERT_TRUE(shell->run_until(
          [&] {
            if (selected(chooser) == c.select) return true;
            for (const auto& path : c.select)
              gtk_file_chooser_select_filename(chooser, path.c_str());
            return false;
          },
          kTimeout))
          << c.options;
    }
    gtk_dialog_response(GTK_DIALOG(chooser), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    EXPECT_EQ(eval(*shell, "return await window.__answer"), c.answer) << c.options;
  }
}

TEST_F(ShellTest, CloseEndsTheWindow) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  // The page goes with the window, so its answer may never be read.
  (void)shell->run_script("__QMM__.window.close(); return null", kTimeout);
  EXPECT_TRUE(shell->run_until([&] { return !shell->is_open(); }, kTimeout));
}

// ---- Modal dialogs and the first frames ------------------------------------------------

// Message boxes and file pickers are modal and transient for the window, and
// only one is open at a time: the page can neither click under one nor open
// a second.
TEST_F(ShellTest, DialogsAreModalToTheWindowOneAtATime) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  GtkWindow* window = find_window("Shell test");
  ASSERT_NE(window, nullptr);
  const std::string busy = "\"" + std::string(kDialogBusyText) + "\"";
  struct Case {
    const char* open;  // the first dialog
    std::function<GtkWidget*()> find;
    int close;
  } cases[] = {
      {R"(__QMM__.dialog.message("Delete Alpha?", {title: "Delete mod", buttons: "YesNo"}))",
       [] { return find_message_box(); }, GTK_RESPONSE_CANCEL},
      {R"(__QMM__.dialog.open({multiple: true, title: "Import mod zip files"}))",
       [] { return GTK_WIDGET(find_file_chooser()); }, GTK_RESPONSE_CANCEL},
  };
  for (const Case& c : cases) {
    eval(*shell, std::string("window.__first = ") + c.open + "; return null");
    ASSERT_TRUE(shell->run_until([&] { return c.find() != nullptr; }, kTimeout)) << c.open;
    GtkWidget* dialog = c.find();
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog))) << c.open;
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window) << c.open;
    // The toolkit's grab: input meant for the window goes nowhere.
    EXPECT_EQ(gtk_grab_get_current(), dialog) << c.open;
    // A second question or picker, of either kind, is refused while it is open.
    EXPECT_EQ(eval(*shell, R"(const tries = [
        __QMM__.dialog.message("Delete Beta?", {title: "Delete mod", buttons: "YesNo"}),
        __QMM__.dialog.open({multiple: true, title: "Import mod zip files"})];
      return await Promise.all(tries.map((t) => t.then(() => "opened", (e) => e)));)"),
              "[" + busy + "," + busy + "]")
        << c.open;
    int open_dialogs = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++open_dialogs;
    g_list_free(windows);
    EXPECT_EQ(open_dialogs, 1) << c.open;
    gtk_dialog_response(GTK_DIALOG(dialog), c.close);
    eval(*shell, "await window.__first; return null");
  }
  // Once answered, the next one opens.
  eval(*shell,
       R"(window.__next = __QMM__.dialog.message("Again?", {buttons: "YesNo"}); return null)");
  ASSERT_TRUE(shell->run_until([] { return find_message_box() != nullptr; }, kTimeout));
  gtk_dialog_response(GTK_DIALOG(find_message_box()), GTK_RESPONSE_OK);
  EXPECT_EQ(eval(*shell, "return await window.__next"), "\"Yes\"");
}

// From the window's first frame on, what shows is the configured background,
// never the toolkit's light grey or the view's white: every frame read from
// the screen while the page loads, and after, has that colour where the page
// itself paints nothing.
TEST_F(ShellTest, TheFirstFramesShowTheBackgroundColour) {
  ShellConfig c = config();
  c.background = "#336699";
  auto opened = open_shell(std::move(c));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Shell& shell = **opened;
  GtkWindow* window = find_window("Shell test");
  ASSERT_NE(window, nullptr);
  std::vector<std::uint32_t> frames;
  GdkPixbuf* first = nullptr;
  bool loaded = false;
  int before_load = 0;
  const auto read_frame = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !gdk_window_is_viewable(gdk)) return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, 640, 480);
    if (!shot) return;
    const guchar* p = gdk_pixbuf_read_pixels(shot) + 240 * gdk_pixbuf_get_rowstride(shot) + 320 * 3;
    const std::uint32_t colour = (p[0] << 16) | (p[1] << 8) | p[2];
    // Black: the window is mapped and not yet drawn (the virtual display's
    // own fill; no light frame either).
    if (colour == 0) return g_object_unref(shot);
    frames.push_back(colour);
    if (!loaded) ++before_load;
    if (!first)
      first = shot;
    else
      g_object_unref(shot);
  };
  // Frames while the page loads, then a few after it has loaded.
  WebKitWebView* view = find_web_view(GTK_WIDGET(window));
  ASSERT_NE(view, nullptr);
  int after = 0;
  // Keeps the loop turning, so that frames are read between the page's events.
  guint ticker = g_timeout_add(
      16, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  shell.run_until(
      [&] {
        read_frame();
        loaded = loaded || (!webkit_web_view_is_loading(view) &&
                            webkit_web_view_get_estimated_load_progress(view) >= 1.0);
        return loaded && ++after > 20;
      },
      kTimeout);
  g_source_remove(ticker);
  ASSERT_TRUE(loaded);
  EXPECT_GT(before_load, 0) << "no frame was read before the page had loaded";
  ASSERT_FALSE(frames.empty());
  for (std::uint32_t colour : frames) EXPECT_EQ(colour, 0x336699u) << std::hex << colour;
  const auto artifacts = testing_support::build_dir() / "artifacts" / "window";
  std::filesystem::create_directories(artifacts);
  gdk_pixbuf_save(first, (artifacts / "shell-first-frame.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(first);
}

// The page takes no click while a question is open; the click after it has
// been answered arrives, and only that one.
TEST_F(ShellTest, ThePageTakesNoClickUnderAQuestion) {
  auto shell = open(config());
  ASSERT_TRUE(shell);
  WebKitWebView* view = find_web_view(GTK_WIDGET(find_window("Shell test")));
  ASSERT_NE(view, nullptr);
  eval(*shell, R"(window.__clicks = 0;
                  document.addEventListener("mousedown", () => window.__clicks++);
                  window.__answer = __QMM__.dialog.message("Delete Alpha?", {buttons: "YesNo"});
                  return null)");
  ASSERT_TRUE(shell->run_until([] { return find_message_box() != nullptr; }, kTimeout));
  click_view(view, 100, 100);
  gtk_dialog_response(GTK_DIALOG(find_message_box()), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(eval(*shell, "return await window.__answer"), "\"No\"");
  click_view(view, 100, 100);
  // Clicks reach the page in order: had the first arrived, it would count too.
  auto clicks = [&] { return eval(*shell, "return window.__clicks"); };
  EXPECT_TRUE(shell->run_until([&] { return clicks() != "0"; }, kTimeout));
  EXPECT_EQ(clicks(), "1");
}

// The browser's own menu (Back, Forward, Reload...) is shown only where the
// developer tools are on: the view's menu request is taken and dropped.
TEST_F(ShellTest, NoBrowserMenuOutsideDeveloperBuilds) {
  for (bool developer_tools : {false, true}) {
    ShellConfig c = config();
    c.developer_tools = developer_tools;
    auto shell = open(std::move(c));
    ASSERT_TRUE(shell);
    WebKitWebView* view = find_web_view(GTK_WIDGET(find_window("Shell test")));
    ASSERT_NE(view, nullptr);
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = GDK_BUTTON_SECONDARY;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, event, nullptr, &handled);
    EXPECT_EQ(static_cast<bool>(handled), !developer_tools) << developer_tools;
    gdk_event_free(event);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace app
