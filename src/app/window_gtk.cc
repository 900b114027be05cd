// The shell on GTK 3 and WebKitGTK 4.1 (see window.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/window.h"
#include "app/window_bridge_js.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/platform.h"

namespace app {
namespace {

constexpr const char* kScheme = "qmm";
constexpr std::string_view kOrigin = "qmm://app";
// The address the bridge script posts its calls to (see on_bridge_call).
constexpr std::string_view kBridgePath = "/__qmm/bridge";
// The largest call the page makes is a configuration file being saved.
constexpr std::size_t kMaxBridgeMessage = 64 * 1024 * 1024;
constexpr std::string_view kNotFromBridgeText =
    "Calls are only accepted from the application's page";
constexpr std::string_view kTooLargeText =
    "The call is too large: at most 64 MiB can be sent at once";
// The request headers of a bridge call: its token and its body's length.
constexpr const char* kTokenHeader = "X-Qmm-Token";
constexpr const char* kLengthHeader = "X-Qmm-Length";
constexpr int kResizeBorder = 5;  // px at each edge that resize the frameless window
// How long the page may take to take up a close request before the window
// closes without it (a page that hangs must not hold the window open).
constexpr guint kCloseOfferTimeoutMs = 10000;
// Offers a close request to the page: true when no listener cancelled it.
constexpr const char* kCloseOfferScript =
    "return window.dispatchEvent(new Event('qmm-close-request', {cancelable: true}));";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, ObjectUnref>;

// ---- Reading the page's messages -------------------------------------------------

std::optional<std::string> string_property(const json::Value* object, const char* name) {
  const json::Value* value = object ? object->get(name) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

bool bool_property(const json::Value* object, const char* name) {
  const json::Value* value = object ? object->get(name) : nullptr;
  const bool* flag = value ? std::get_if<bool>(&value->data) : nullptr;
  return flag && *flag;
}

const json::Value* property(const json::Value* object, const char* name) {
  return object ? object->get(name) : nullptr;
}

// The items of an array (at most 1000), or none.
std::vector<const json::Value*> array_items(const json::Value* array) {
  std::vector<const json::Value*> items;
  const json::Array* list = array ? array->as_array() : nullptr;
  if (!list) return items;
  for (std::size_t i = 0; i < list->size() && i < 1000; ++i) items.push_back(&(*list)[i]);
  return items;
}

std::string json_string(std::string_view text) {
  return json::write(std::string(text), json::Style::Compact);
}

// A fresh secret for the bridge of one shell: 128 random bits as hex.
std::string new_bridge_token() {
  std::random_device random;
  std::string token;
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    token += buf;
  }
  return token;
}

// Compares without stopping at the first difference.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---- Replies ------------------------------------------------------------------

// Finishes a request of the application's scheme with `status`, `type` and
// `body`, under the origin's headers.
void finish_request(WebKitURISchemeRequest* request, int status, const char* type,
                    std::string_view body, const std::string& policy) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  if (status != 200) webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The answer to one bridge call: the page's request to the bridge address,
// held until the call has its answer.
struct Reply {
  WebKitURISchemeRequest* request = nullptr;
  std::string policy;

  Reply(WebKitURISchemeRequest* r, std::string p)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), policy(std::move(p)) {}
  Reply(const Reply&) = delete;
  ~Reply() {
    if (request) error("The call was dropped");
  }

  bool pending() const { return request != nullptr; }
  // Answers travel as JSON text that the bridge parses in the page: passing
  // values across would lose key order and integers beyond 2^53.
  void json(std::string_view json_text) { finish(200, "application/json", json_text); }
  void error(std::string_view text) { finish(500, "text/plain; charset=utf-8", text); }
  void finish(int status, const char* type, std::string_view body) {
    if (!request) return;
    finish_request(request, status, type, body, policy);
    g_object_unref(request);
    request = nullptr;
  }
};

// ---- Commands, off the message loop ----------------------------------------------

// The page's command calls, run one at a time on one thread of their own in
// the order they came, so that a long command (a download, an extraction)
// never holds the window. Answers come back to the message loop in the same
// order. A Reply is only ever touched, and let go, on the loop's thread: the
// command thread merely carries it from `jobs` to `done`.
struct CommandQueue {
  using Invoke = std::function<std::optional<ShellAnswer>(std::string_view, std::string_view)>;
  using NotFound = std::function<std::string(std::string_view)>;

  struct Job {
    std::string name;
    std::string args;
    std::shared_ptr<Reply> reply;
  };
  struct Done {
    std::shared_ptr<Reply> reply;
    std::optional<ShellAnswer> answer;
    std::string not_found;  // the text when there is no such command
  };

  Invoke invoke;
  NotFound not_found_text;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::deque<Done> done;
  bool stopping = false;

  // The command thread's body; ends once `stopping` is set, after the
  // command it is running.
  static void work(std::shared_ptr<CommandQueue> queue) {
    CommandQueue& q = *queue;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(q.mutex);
        q.wake.wait(lock, [&] { return q.stopping || !q.jobs.empty(); });
        if (q.stopping) return;
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
      Done result{std::move(job.reply), std::nullopt, {}};
      result.answer = q.invoke(job.name, job.args);
      if (!result.answer) result.not_found = q.not_found_text(job.name);
      bool first = false;
      {
        std::lock_guard lock(q.mutex);
        first = q.done.empty();
        q.done.push_back(std::move(result));
      }
      // One drain per batch keeps the answers in order.
      if (first)
        g_idle_add_full(
            G_PRIORITY_DEFAULT, &CommandQueue::drain, new std::shared_ptr<CommandQueue>(queue),
            +[](gpointer p) { delete static_cast<std::shared_ptr<CommandQueue>*>(p); });
    }
  }

  // On the message loop: answers every finished call, oldest first.
  static gboolean drain(gpointer data) {
    CommandQueue& q = **static_cast<std::shared_ptr<CommandQueue>*>(data);
    std::deque<Done> ready;
    {
      std::lock_guard lock(q.mutex);
      ready.swap(q.done);
    }
    for (Done& d : ready) answer(d);
    return G_SOURCE_REMOVE;
  }

  static void answer(Done& d) {
    Reply& reply = *d.reply;
    if (!d.answer) return reply.error(d.not_found);
    if (d.answer->ok) return reply.json(d.answer->json);
    // A failure is its error text as a JSON string; the page gets the text.
    auto text = json::read_argument<std::string>(d.answer->json);
    reply.error(text ? *text : d.answer->json);
  }
};

}  // namespace

// ---- The shell ----------------------------------------------------------------------

struct Shell::Impl {
  ShellConfig config;
  // Signs the bridge's calls (see on_bridge_call).
  std::string bridge_token = new_bridge_token();
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
  std::thread command_thread;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool open = false;
  bool loaded = false;
  std::optional<std::string> load_error;
  // The last primary press in the page: where a window move starts from.
  struct Press {
    int button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;
  std::vector<GtkNativeDialog*> file_dialogs;
  std::vector<GtkWidget*> message_dialogs;

  ~Impl() {
    if (close_offer) forget_close_offer();
    // Off the screen first: the running command, which is let finish, may
    // hold the wait below as long as its requests may take.
    take_off_screen();
    stop_commands();
    for (GtkNativeDialog* d : file_dialogs) {
      gtk_native_dialog_destroy(d);
      g_object_unref(d);
    }
    for (GtkWidget* d : std::vector<GtkWidget*>(message_dialogs)) gtk_widget_destroy(d);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (context) g_object_unref(context);
  }

  GtkWindow* gtk_window() const { return GTK_WINDOW(window); }

  // Hides whatever the shell shows and sends that to the display now: a
  // window closed or destroyed by the toolkit only leaves the screen once
  // its requests go out, which the loop would do on its next turn.
  void take_off_screen() {
    for (GtkWidget* d : message_dialogs) gtk_widget_hide(d);
    for (GtkNativeDialog* d : file_dialogs) gtk_native_dialog_hide(d);
    if (window) gtk_widget_hide(window);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }

  void start_commands() {
    commands->invoke = config.invoke;
    commands->not_found_text = config.not_found_text;
    command_thread = std::thread(&CommandQueue::work, commands);
  }

  // Waits for the running command; calls not yet started are answered as
  // dropped, here on the loop's thread.
  void stop_commands() {
    if (!command_thread.joinable()) return;
    {
      std::lock_guard lock(commands->mutex);
      commands->stopping = true;
    }
    commands->wake.notify_all();
    command_thread.join();
    std::deque<CommandQueue::Job> dropped;
    std::lock_guard lock(commands->mutex);
    dropped.swap(commands->jobs);
  }

  bool is_own_origin(const char* uri) const {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with(kOrigin) && u.size() > kOrigin.size() && u[kOrigin.size()] == '/';
  }

  // ---- Serving the page's files ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string& policy = self->config.content_security_policy;
    std::optional<ShellFile> file;
    if (self->is_own_origin(uri)) {
      GText path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
      if (path && std::string_view(path.get()) == kBridgePath) return self->on_bridge_call(request);
      if (path) file = self->config.serve(path.get());
    }
    if (!file) return finish_request(request, 404, "text/plain", "Not found", policy);
    finish_request(request, 200, file->content_type.c_str(), file->bytes, policy);
  }

  // ---- Navigation: the page never leaves its origin, never opens windows ----
  // Not even about:blank, which would leave the player without the page's
  // own close button; frames are held to the origin too. Nor does anything
  // become a download written to the player's folders.

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!self->is_own_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->loaded = true;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A navigation we refused also ends as a failed load; it is not the page's.
    if (self->is_own_origin(uri))
      self->load_error = std::string("Failed to load ") + uri + ": " + error->message;
    return FALSE;
  }

  // Outside a developer build the page shows no browser menu (Back, Reload,
  // Inspect...): it has none of its own either.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer data) {
    return !static_cast<Impl*>(data)->config.developer_tools;
  }

  static void on_zoom_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (webkit_web_view_get_zoom_level(self->view) != 1.0)
      webkit_web_view_set_zoom_level(self->view, 1.0);
  }

  // Files dragged in from outside go to no one; drags within the page work.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                                 gpointer) {
    if (gtk_drag_get_source_widget(drag)) return FALSE;
    gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(drag)) return FALSE;
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
      self->last_press = {static_cast<int>(event->button), event->x_root, event->y_root,
                          event->time};
    return FALSE;
  }

  // ---- A close request from outside the page ----
  // The window manager's close (its button, Alt+F4) is offered to the page
  // first (see window.h): a page that cancels it keeps the window and closes
  // it itself once it is done; a page that does not answer in time, or is not
  // there, does not hold it. The page's own close (window.close) is its
  // decision already.

  struct CloseOffer {
    Impl* self = nullptr;  // none once the shell has gone
    guint timer = 0;
  };
  std::shared_ptr<CloseOffer> close_offer;  // while the page is asked
  bool close_approved = false;

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->close_approved || !self->view || !self->loaded) return FALSE;
    // A second request while the page is asked changes nothing.
    if (!self->close_offer) self->offer_close();
    return TRUE;
  }

  void offer_close() {
    auto offer = std::make_shared<CloseOffer>(CloseOffer{this, 0});
    close_offer = offer;
    using Held = std::shared_ptr<CloseOffer>;
    const auto release = +[](gpointer p) { delete static_cast<Held*>(p); };
    offer->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCloseOfferTimeoutMs,
        +[](gpointer p) -> gboolean {
          Held offer = *static_cast<Held*>(p);
          offer->timer = 0;
          settle_close_offer(offer, true);
          return G_SOURCE_REMOVE;
        },
        new Held(offer), release);
    webkit_web_view_call_async_javascript_function(
        view, kCloseOfferScript, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Held> offer(static_cast<Held*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          // Only a page that cancelled the request keeps the window.
          const bool kept = value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          settle_close_offer(*offer, !kept);
        },
        new Held(offer));
  }

  // The first of the page's answer and the timeout settles the offer.
  static void settle_close_offer(const std::shared_ptr<CloseOffer>& offer, bool close) {
    Impl* self = offer->self;
    if (!self || self->close_offer != offer) return;
    self->forget_close_offer();
    if (close) self->close_window();
  }

  void forget_close_offer() {
    close_offer->self = nullptr;
    if (close_offer->timer) g_source_remove(close_offer->timer);
    close_offer->timer = 0;
    close_offer.reset();
  }

  // Closes without asking the page again.
  void close_window() {
    close_approved = true;
    if (window) gtk_window_close(gtk_window());
  }

  static gboolean on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->open = false;
    self->window = nullptr;
    self->view = nullptr;
    return FALSE;
  }

  // ---- The bridge ----

  // A call from the bridge script: a POST of one JSON message to the bridge
  // address, signed with the token in its kTokenHeader and its length in
  // bytes in its kLengthHeader. Every frame of the page, and the page itself,
  // can send such a request, so the sender is told by the token: only the
  // bridge script knows it, and the shell puts that script into the top frame
  // alone, and only while the view shows the application's origin. A
  // same-origin or sandboxed frame calling on its own gets nothing.
  //
  // Both are checked from the headers before the body is touched: the body
  // of a request the bridge script did not make may be anything the page's
  // script can post (a Blob or a FormData, which the toolkit cannot hand
  // over as a stream and crashes on), and a call over kMaxBridgeMessage is
  // refused without being read.
  void on_bridge_call(WebKitURISchemeRequest* request) {
    auto reply = std::make_shared<Reply>(request, config.content_security_policy);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* token = headers ? soup_message_headers_get_one(headers, kTokenHeader) : nullptr;
    const bool from_bridge = g_strcmp0(method, "POST") == 0 && token && view &&
                             webkit_uri_scheme_request_get_web_view(request) == view &&
                             is_own_origin(webkit_web_view_get_uri(view)) &&
                             same_token(token, bridge_token);
    if (!from_bridge) return reply->finish(403, "text/plain; charset=utf-8", kNotFromBridgeText);
    auto length = message_length(soup_message_headers_get_one(headers, kLengthHeader));
    if (!length) return reply->error("Malformed call");
    if (*length > kMaxBridgeMessage)
      return reply->finish(413, "text/plain; charset=utf-8", kTooLargeText);
    GRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    auto text = body ? read_message(body.get(), *length) : std::nullopt;
    auto message = text ? json::parse(*text) : Result<json::Value>(std::unexpected(""));
    if (!message) return reply->error("Malformed call");
    auto kind = string_property(&*message, "kind");
    if (kind == "invoke") return handle_invoke(*message, reply);
    if (kind == "shell") return handle_shell(*message, reply);
    reply->error("Malformed call");
  }

  // The byte count of a length header: decimal digits only; a count too
  // large for any type is larger than any call too.
  static std::optional<std::size_t> message_length(const char* header) {
    const std::string_view text = header ? header : "";
    std::size_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return kMaxBridgeMessage + 1;
    if (error != std::errc()) return std::nullopt;
    return n;
  }

  // The body of a bridge call, read whole: exactly `length` bytes, else none.
  static std::optional<std::string> read_message(GInputStream* stream, std::size_t length) {
    std::string text(length + 1, '\0');
    gsize got = 0;
    if (!g_input_stream_read_all(stream, text.data(), text.size(), &got, nullptr, nullptr) ||
        got != length)
      return std::nullopt;
    text.resize(length);
    return text;
  }

  // Queues the call for the command thread; its answer comes back later.
  void handle_invoke(const json::Value& message, const std::shared_ptr<Reply>& reply) {
    auto name = string_property(&message, "cmd");
    if (!name) return reply->error("Malformed call");
    std::string args = string_property(&message, "args").value_or("{}");
    {
      std::lock_guard lock(commands->mutex);
      commands->jobs.push_back({std::move(*name), std::move(args), reply});
    }
    commands->wake.notify_one();
  }

  void handle_shell(const json::Value& message, const std::shared_ptr<Reply>& reply) {
    auto service = string_property(&message, "service");
    auto op = string_property(&message, "op");
    if (!service || !op) return reply->error("Malformed call");
    auto parsed = json::parse(string_property(&message, "args").value_or("{}"));
    const json::Value* args = parsed ? &*parsed : nullptr;
    std::string url = string_property(args, "url").value_or("");
    if (auto allowed = config.permission(config.label, *service, *op, url); !allowed)
      return reply->error(allowed.error());

    if (*service == "window") {
      auto target = string_property(args, "label").value_or(config.label);
      if (target != config.label || !window) return reply->error("window not found: " + target);
      return window_call(*op, *reply);
    }
    if (*service == "dialog" && (*op == "open" || *op == "message")) {
      // One question at a time: a second one would act on what the first
      // may still change.
      if (!file_dialogs.empty() || !message_dialogs.empty())
        return reply->error(std::string(kDialogBusyText));
      if (*op == "open") return open_file_dialog(args, reply);
      return open_message_box(args, reply);
    }
    if (*service == "app" && *op == "version") return reply->json(json_string(config.app_version));
    if (*service == "opener" && *op == "open_url") {
      auto opened =
          config.open_url ? config.open_url(url) : platform::open_with_default_handler(url);
      if (!opened) return reply->error(opened.error());
      return reply->json("null");
    }
    reply->error(*service + "." + *op + " is not available");
  }

  void window_call(std::string_view op, Reply& reply) {
    GtkWindow* w = gtk_window();
    if (op == "minimize") {
      gtk_window_iconify(w);
    } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    } else if (op == "close") {
      // The page's own close asks nothing more of it.
      close_approved = true;
      // After the answer has gone out: closing ends the page. The window is
      // held, not the shell, which may be gone by then.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          +[](gpointer window) -> gboolean {
            if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_close(GTK_WINDOW(window));
            return G_SOURCE_REMOVE;
          },
          g_object_ref(window), g_object_unref);
    } else if (op == "is_maximized") {
      return reply.json(gtk_window_is_maximized(w) ? "true" : "false");
    } else if (op == "start_dragging") {
      if (last_press.button == 0) return reply.error("No mouse button is pressed");
      gtk_window_begin_move_drag(w, last_press.button, static_cast<int>(last_press.x_root),
                                 static_cast<int>(last_press.y_root), last_press.time);
    } else if (op == "title") {
      return reply.json(json_string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    } else {
      return reply.error("window." + std::string(op) + " is not available");
    }
    reply.json("null");
  }

  // File or folder picker. Answers a path, a list of paths, or null.
  void open_file_dialog(const json::Value* args, const std::shared_ptr<Reply>& reply) {
    const bool directory = bool_property(args, "directory");
    const bool multiple = bool_property(args, "multiple");
    std::string title =
        string_property(args, "title").value_or(directory ? "Select folder" : "Open file");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), gtk_window(),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    // Modal: the page takes no input while the picker is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!directory) {
      for (const json::Value* item : array_items(property(args, "filters"))) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_property(item, "name").value_or("").c_str());
        for (const json::Value* ext : array_items(property(item, "extensions"))) {
          if (!ext->as_string()) continue;
          GText text(g_strdup(ext->as_string()->c_str()));
          std::string pattern = std::string("*.") + text.get();
          // Extensions match in any case, as on the game's platform.
          if (std::string_view(text.get()) == "*")
            pattern = "*";
          else {
            std::string ci = "*.";
            for (const char* c = text.get(); *c; ++c) {
              if (g_ascii_isalpha(*c)) {
                ci += '[';
                ci += g_ascii_tolower(*c);
                ci += g_ascii_toupper(*c);
                ci += ']';
              } else {
                ci += *c;
              }
            }
            pattern = ci;
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    g_object_set_data_full(
        G_OBJECT(dialog), "qmm-reply", new PendingFile(this, reply),
        +[](gpointer p) { delete static_cast<PendingFile*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_file_dialog_response), nullptr);
    file_dialogs.push_back(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  using PendingFile = std::pair<Impl*, std::shared_ptr<Reply>>;

  static void on_file_dialog_response(GtkNativeDialog* d, gint response, gpointer) {
    auto* pending = static_cast<PendingFile*>(g_object_get_data(G_OBJECT(d), "qmm-reply"));
    Reply& reply = *pending->second;
    const bool multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* f = files; f; f = f->next) {
        paths.push_back(platform::path_text(platform::Path(static_cast<char*>(f->data))));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    if (paths.empty()) {
      reply.json("null");
    } else if (!multiple) {
      reply.json(json_string(paths.front()));
    } else {
      std::string list = "[";
      for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? "," : "") + json_string(paths[i]);
      reply.json(list + "]");
    }
    pending->first->forget_file_dialog(d);
  }

  void forget_file_dialog(GtkNativeDialog* d) {
    std::erase(file_dialogs, d);
    // Not from inside its own signal: the dialog goes once the handler returns.
    g_idle_add(
        +[](gpointer p) -> gboolean {
          gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p));
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        d);
  }

  struct PendingMessage {
    Impl* self;
    std::shared_ptr<Reply> reply;
    std::string ok, cancel;
  };

  static void on_message_box_response(GtkDialog* d, gint response, gpointer) {
    auto* pending = static_cast<PendingMessage*>(g_object_get_data(G_OBJECT(d), "qmm-reply"));
    if (pending->reply->pending())
      pending->reply->json(
          json_string(response == GTK_RESPONSE_OK ? pending->ok : pending->cancel));
    gtk_widget_destroy(GTK_WIDGET(d));
  }

  // However a box goes (answered, or with its parent window), it is forgotten.
  static void on_message_box_destroy(GtkWidget* d, gpointer data) {
    std::erase(static_cast<Impl*>(data)->message_dialogs, d);
  }

  // Message box. Texts are set as plain text, never as markup. Answers the
  // label of the pressed button; closing it otherwise counts as the
  // negative one.
  void open_message_box(const json::Value* args, const std::shared_ptr<Reply>& reply) {
    std::string message = string_property(args, "message").value_or("");
    std::string title = string_property(args, "title").value_or(config.title);
    std::string kind = string_property(args, "kind").value_or("info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    std::string ok_label = "Ok", cancel_label;
    const json::Value* buttons = property(args, "buttons");
    if (auto preset = string_property(args, "buttons")) {
      if (*preset == "YesNo")
        ok_label = "Yes", cancel_label = "No";
      else if (*preset == "OkCancel")
        ok_label = "Ok", cancel_label = "Cancel";
    } else if (buttons && buttons->as_object()) {
      ok_label = string_property(buttons, "ok").value_or("Ok");
      cancel_label = string_property(buttons, "cancel").value_or("Cancel");
    }
    // Modal and transient for the window: the page takes no input until the
    // question is answered.
    GtkWidget* dialog = gtk_message_dialog_new(
        gtk_window(),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (!cancel_label.empty())
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    // Button labels are plain text too: no mnemonics from underscores.
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL})
      if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
        gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
    // A warning asks before something that cannot be undone (deleting a zip,
    // dropping edits): there Return, like Escape, takes the cancelling
    // button, and only a deliberate choice goes ahead.
    const int default_response =
        kind == "warning" && !cancel_label.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);

    auto* pending =
        new PendingMessage{this, reply, ok_label, cancel_label.empty() ? ok_label : cancel_label};
    g_object_set_data_full(
        G_OBJECT(dialog), "qmm-reply", pending,
        +[](gpointer p) { delete static_cast<PendingMessage*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_message_box_response), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&Impl::on_message_box_destroy), this);
    message_dialogs.push_back(dialog);
    gtk_widget_show_all(dialog);
    // The default button takes the focus too: Return presses the focused
    // button, whichever is the default.
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), default_response))
      gtk_widget_grab_focus(b);
  }

  static gboolean on_resize_press(GtkWidget* w, GdkEventButton* e, gpointer) {
    if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return FALSE;
    auto edge =
        static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qmm-edge")));
    gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(w)), edge, e->button,
                                 static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
    return TRUE;
  }

  static void on_resize_realize(GtkWidget* w, gpointer) {
    // Indexed by GdkWindowEdge.
    static constexpr const char* kCursors[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                               "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    auto edge = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qmm-edge"));
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(w), kCursors[edge]);
    if (cursor) {
      gdk_window_set_cursor(gtk_widget_get_window(w), cursor);
      g_object_unref(cursor);
    }
  }

  // ---- Resizing the frameless window from its edges ----

  void add_resize_handle(GtkOverlay* overlay, GdkWindowEdge edge) {
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    const bool left = edge == GDK_WINDOW_EDGE_WEST || edge == GDK_WINDOW_EDGE_NORTH_WEST ||
                      edge == GDK_WINDOW_EDGE_SOUTH_WEST;
    const bool right = edge == GDK_WINDOW_EDGE_EAST || edge == GDK_WINDOW_EDGE_NORTH_EAST ||
                       edge == GDK_WINDOW_EDGE_SOUTH_EAST;
    const bool top = edge == GDK_WINDOW_EDGE_NORTH || edge == GDK_WINDOW_EDGE_NORTH_WEST ||
                     edge == GDK_WINDOW_EDGE_NORTH_EAST;
    const bool bottom = edge == GDK_WINDOW_EDGE_SOUTH || edge == GDK_WINDOW_EDGE_SOUTH_WEST ||
                        edge == GDK_WINDOW_EDGE_SOUTH_EAST;
    const bool corner = (left || right) && (top || bottom);
    const int reach = corner ? kResizeBorder * 2 : kResizeBorder;
    gtk_widget_set_halign(box, left ? GTK_ALIGN_START : right ? GTK_ALIGN_END : GTK_ALIGN_FILL);
    gtk_widget_set_valign(box, top ? GTK_ALIGN_START : bottom ? GTK_ALIGN_END : GTK_ALIGN_FILL);
    gtk_widget_set_size_request(box, (left || right) ? reach : -1, (top || bottom) ? reach : -1);
    g_object_set_data(G_OBJECT(box), "qmm-edge", GINT_TO_POINTER(edge));
    g_signal_connect(box, "button-press-event", G_CALLBACK(&Impl::on_resize_press), nullptr);
    g_signal_connect(box, "realize", G_CALLBACK(&Impl::on_resize_realize), nullptr);
    gtk_overlay_add_overlay(overlay, box);
    gtk_overlay_set_overlay_pass_through(overlay, box, FALSE);
    resize_handles.push_back(box);
  }
  std::vector<GtkWidget*> resize_handles;

  // The window and the web view take the page's background colour from the
  // first frame: the toolkit's light grey, or the view's white, would flash
  // until the page paints.
  void paint_background() {
    GdkRGBA colour;
    if (config.background.empty() || !gdk_rgba_parse(&colour, config.background.c_str())) return;
    colour.alpha = 1.0;
    webkit_web_view_set_background_color(view, &colour);
    GText text(gdk_rgba_to_string(&colour));
    const std::string css = std::string("window { background-color: ") + text.get() + "; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A maximised window is not resized from its edges.
    const bool fixed =
        event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    for (GtkWidget* h : self->resize_handles) gtk_widget_set_visible(h, !fixed);
    return FALSE;
  }
};

std::string app_origin_url(std::string_view path) {
  std::string url(kOrigin);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

bool Shell::is_open() const { return impl_->open; }

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool timed_out = false;
  guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

void Shell::run() {
  while (impl_->open) g_main_context_iteration(nullptr, TRUE);
  impl_->take_off_screen();
}

Status Shell::wait_for_page(std::chrono::milliseconds timeout) {
  run_until([&] { return impl_->loaded || impl_->load_error || !impl_->open; }, timeout);
  if (impl_->load_error) return std::unexpected(*impl_->load_error);
  if (!impl_->loaded) return std::unexpected("The page did not load");
  return {};
}

Result<std::string> Shell::run_script(std::string_view body, std::chrono::milliseconds timeout) {
  if (!impl_->view) return std::unexpected("The window is closed");
  struct Outcome {
    bool done = false;
    Result<std::string> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  // Serialised in the page, so the answer keeps its key order.
  std::string text = "const value = await (async () => {\n" + std::string(body) +
                     "\n})();\nreturn JSON.stringify(value === undefined ? null : value);";
  webkit_web_view_call_async_javascript_function(
      impl_->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> keep(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **keep;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out.result = std::unexpected(error ? error->message : "script failed");
          if (error) g_error_free(error);
        } else {
          GText json(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
          out.result = json ? std::string(json.get()) : std::string("null");
          g_object_unref(value);
        }
        out.done = true;
      },
      keep);
  if (!run_until([&] { return outcome->done; }, timeout)) return std::unexpected("Timed out");
  return outcome->result;
}

Status init_shell() {
  // The page's script is small and runs on clicks: the interpreter serves it
  // at once, while compiled code and its compilers cost the web process
  // (which inherits this environment) several megabytes for nothing. Set
  // before any thread starts; a value the player gave is kept, and programs
  // the window opens (a browser) do not inherit it.
  platform::set_own_environment("JSC_useJIT", "0");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("no display available");
  return {};
}

Result<std::unique_ptr<Shell>> open_shell(ShellConfig config) {
  auto impl = std::make_unique<Shell::Impl>();
  Shell::Impl* self = impl.get();
  self->config = std::move(config);
  const ShellConfig& cfg = self->config;

  // Each shell has its own context, so the scheme handler can point at it.
  self->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(self->context, kScheme, &Shell::Impl::on_scheme_request,
                                         self, nullptr);
  g_signal_connect(self->context, "download-started", G_CALLBACK(&Shell::Impl::on_download_started),
                   nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge(kBridgeScript);
  const std::pair<std::string, std::string> fills[] = {
      {"__QMM_WINDOW_LABEL__", json_string(cfg.label)},
      {"__QMM_ORIGIN__", json_string(kOrigin)},
      {"__QMM_BRIDGE_TOKEN__", json_string(self->bridge_token)},
      {"__QMM_BRIDGE_URL__", json_string(app_origin_url(kBridgePath))},
  };
  for (const auto& [placeholder, value] : fills)
    for (auto at = bridge.find(placeholder); at != std::string::npos; at = bridge.find(placeholder))
      bridge.replace(at, placeholder.size(), value);
  // The top frame only: frames inside the page never get the bridge.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, cfg.developer_tools);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a still form that scrolls: painted on the CPU it looks the
  // same, while compositing through GL keeps textures, shadow masks and
  // scrolled layers that cost the web process well over 100 MB, and starting
  // GL delays the first frame.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  self->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Shell::Impl::on_decide_policy), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Shell::Impl::on_load_changed), self);
  g_signal_connect(self->view, "load-failed", G_CALLBACK(&Shell::Impl::on_load_failed), self);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(&Shell::Impl::on_context_menu), self);
  g_signal_connect(self->view, "notify::zoom-level", G_CALLBACK(&Shell::Impl::on_zoom_changed),
                   self);
  g_signal_connect(self->view, "drag-motion", G_CALLBACK(&Shell::Impl::on_drag_motion), self);
  g_signal_connect(self->view, "drag-drop", G_CALLBACK(&Shell::Impl::on_drag_drop), self);
  g_signal_connect(self->view, "button-press-event", G_CALLBACK(&Shell::Impl::on_button_press),
                   self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = self->gtk_window();
  gtk_window_set_title(window, cfg.title.c_str());
  gtk_window_set_default_size(window, cfg.width, cfg.height);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, FALSE);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_size_request(overlay, cfg.min_width, cfg.min_height);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(self->view));
  for (GdkWindowEdge edge :
       {GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_EAST,
        GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_SOUTH_WEST,
        GDK_WINDOW_EDGE_SOUTH_EAST})
    self->add_resize_handle(GTK_OVERLAY(overlay), edge);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  self->paint_background();
  g_signal_connect(self->window, "destroy", G_CALLBACK(&Shell::Impl::on_window_destroy), self);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Shell::Impl::on_delete_event), self);
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(&Shell::Impl::on_window_state),
                   self);
  gtk_widget_show_all(self->window);
  self->open = true;

  // The start-up step runs once the window exists and before the page asks
  // for anything: the page is only loaded after it.
  if (cfg.setup) {
    if (auto ready = cfg.setup(); !ready) return ready.failure();
  }
  if (cfg.icon && cfg.icon->width > 0 && cfg.icon->height > 0 &&
      cfg.icon->rgba.size() >= static_cast<std::size_t>(cfg.icon->width) * cfg.icon->height * 4) {
    GBytes* bytes = g_bytes_new(cfg.icon->rgba.data(), cfg.icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon->width, cfg.icon->height, cfg.icon->width * 4);
    g_bytes_unref(bytes);
    if (pixbuf) {
      gtk_window_set_icon(window, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  self->start_commands();
  webkit_web_view_load_uri(self->view, app_origin_url(cfg.start_page).c_str());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int run_shell_app(ShellConfig config) {
  if (auto ready = init_shell(); !ready) {
    std::fprintf(stderr, "Failed to run app: %s\n", ready.error().c_str());
    return 1;
  }
  auto shell = open_shell(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_CLOSE, "%s", shell.error().c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return 1;
  }
  (*shell)->run();
  return 0;
}

}  // namespace app
