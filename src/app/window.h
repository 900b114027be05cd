// The desktop shell: the one application window with its web view, the page
// served from the program's own files on the application's origin, and the
// bridge through which the page calls back-end commands and the few shell
// services it uses (window buttons, file and message dialogs, the version).
// window_gtk.cc implements it with GTK 3 and WebKitGTK; there is no other
// implementation. The shell knows nothing of the back end: the application
// hands it functions (ShellConfig) for the start-up step, the command
// handler, the permission check and the page's files.
//
// Only the page's top frame, on the application's own origin, reaches the
// back end: the bridge script is put into that frame alone and signs each
// call with a token that no other frame can read, and the view never shows
// another origin (not even about:blank). Every file of the origin is served
// with `content_security_policy`. A call travels as one POST of a JSON
// message to the origin's bridge address (qmm://app/__qmm/bridge), its token
// and its length in bytes in headers, answered by the shell with the JSON
// answer or the error text, so that no script engine has to run in the
// program's own process. Any request to that address is answered, whatever
// its body: one without the token is refused unread, and a call of more
// than 64 MiB is refused as too large, unread too.
//
// Page side (window_bridge.js, injected at document start in the top frame):
//   __QMM__.invoke(name, args)        -> Promise of the command's JSON answer,
//                                        rejected with its error text
//   __QMM__.call(service, op, args)   -> Promise; any shell operation by name
//   __QMM__.window.minimize() / toggleMaximize() / close() / isMaximized() /
//                  startDragging()
//   __QMM__.dialog.open({multiple, directory, filters: [{name, extensions}],
//                        title})      -> a path, a list of paths, or null
//   __QMM__.dialog.message(message, {title, kind: "info"|"warning"|"error",
//                          buttons: "YesNo" | "Ok" | {ok, cancel}})
//                                     -> the label of the button pressed
//   __QMM__.app.version()             -> the application's version text
// Message boxes and file pickers are modal to the window, one at a time: a
// second one asked for while one is open is refused (the call fails with
// kDialogBusyText) and the page takes no input until it is answered.
//   __QMM__.opener.openUrl(url)
// A close request from outside the page (the window manager's close button,
// Alt+F4) is offered to the page first, as a cancellable `qmm-close-request`
// event on window: a page that cancels it keeps the window open and closes it
// with window.close() once it may. Not yet loaded, or not answering within 10
// seconds, the page does not hold the window. A closed window leaves the
// screen at once, also while a command is still at work. Questions of kind
// "warning" with two buttons have the cancelling one as their default
// (Return).
// Every shell call is checked with ShellConfig::permission first. Commands
// (ShellConfig::invoke) run on the shell's one command thread, one at a time
// in the order the page sent them, and their answers reach the page in that
// order; every other callback runs on the thread of the message loop, so the
// window keeps responding while a command works.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

// The policy on every answer of the application's origin: scripts, styles,
// images and fonts from the origin itself (images also data:), nothing
// fetched but the bridge's calls, nothing framed, embedded or submitted
// anywhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src qmm://app/__qmm/bridge; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The error of a dialog call made while another dialog is open.
inline constexpr std::string_view kDialogBusyText = "Another dialog is already open";

struct ShellIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // opaque RGBA rows, top to bottom
};

struct ShellFile {
  std::string bytes;
  std::string content_type;
};

struct ShellAnswer {
  bool ok = false;
  std::string json;  // ok: the answer as JSON; else the error text as a JSON string
};

struct ShellConfig {
  std::string label = "main";
  std::string title;
  int width = 800;  // inner size at start
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Developer tools and the web view's context menu; off, the page shows no
  // browser menu (Back, Reload...) on a right click.
  bool developer_tools = false;
  // A CSS colour ("#171b28") that the window and the web view paint until the
  // page paints itself, so that no light frame shows at start. Empty: the
  // toolkit's.
  std::string background;
  std::string start_page = "index.html";  // from the application's origin
  std::string app_version;                // answer of app.version
  std::string content_security_policy{kContentSecurityPolicy};
  // Set on the window once `setup` has succeeded.
  std::optional<ShellIcon> icon;

  // Runs once, after the window exists and before the page's first request.
  // An error ends start-up.
  std::function<Status()> setup;
  // A command call: its name and the JSON text of its arguments. None when
  // there is no such command; the page then sees not_found_text(name).
  // Both run on the command thread (see above), never two at once.
  std::function<std::optional<ShellAnswer>(std::string_view name, std::string_view args_json)>
      invoke;
  std::function<std::string(std::string_view name)> not_found_text;
  // Whether window `label` may call `operation` of `service` (url: the
  // address for opener.open_url). The error is what the page sees.
  std::function<Status(std::string_view label, std::string_view service, std::string_view operation,
                       std::string_view url)>
      permission;
  // The file at `path` ("/index.html") of the application's origin, or none (404).
  std::function<std::optional<ShellFile>(std::string_view path)> serve;
  // Hands an address that passed the permission check to the system
  // (opener.open_url and intercepted links). Default: open_with_default_handler.
  std::function<Status(std::string_view url)> open_url;
};

// The address of `path` ("/index.html") on the application's own origin.
std::string app_origin_url(std::string_view path);

class Shell {
 public:
  // Takes the window off the screen, then lets a running command finish
  // (its files stay whole); calls not yet started are dropped.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the message loop until the window is closed, and sends the
  // window's leaving to the display.
  void run();
  bool is_open() const;

  // For tests and automation: runs the loop until the page has loaded.
  Status wait_for_page(std::chrono::milliseconds timeout);
  // Runs `body` as the body of an async function in the page and runs the
  // loop until it settles: the JSON text of its value ("null" for none), or
  // its error text; "Timed out" after `timeout`.
  Result<std::string> run_script(std::string_view body, std::chrono::milliseconds timeout);
  // Runs the loop until `done()` holds or `timeout` passes; gives done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Shell>> open_shell(ShellConfig config);
  std::unique_ptr<Impl> impl_;
};

// Connects to the display, and has the web view's script run without a JIT
// (JSC_useJIT=0 in the environment, unless already set). Call once, before
// open_shell and before any thread starts; an error when no display can be
// opened.
Status init_shell();

// Creates the window and its web view, runs `setup`, sets the icon and starts
// loading the start page. A setup error is answered as `setup` gave it (the
// fatal message to show) and leaves no window.
Result<std::unique_ptr<Shell>> open_shell(ShellConfig config);

// The whole life of the application: init_shell, open_shell, the message
// loop. A failure is written to stderr and, when a display is there, shown in
// a message box; the result is then 1, else 0 once the window has closed.
int run_shell_app(ShellConfig config);

}  // namespace app
