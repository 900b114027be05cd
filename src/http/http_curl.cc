// The HTTP client on libcurl (with its OpenSSL back end, which lets extra
// root certificates be added to the verification store).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/services.h"
#include "common/utf8.h"
#include "http/http.h"
#include "platform/platform.h"

namespace http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

std::mutex limits_lock;
Limits current_limits;

constexpr std::string_view kDeadlineText = "no complete answer before the deadline";

std::string speed_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second != 0 && bytes_per_second % 1024 == 0)
    return std::to_string(bytes_per_second / 1024) + " KiB/s";
  return std::to_string(bytes_per_second) + " bytes/s";
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes. begin() runs before the first byte (or at the end for
// an empty body), once the status is known to be good.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual HttpResult<void> begin() = 0;
  virtual HttpResult<void> write(const char* data, std::size_t len) = 0;
  virtual HttpResult<void> finish() = 0;
};

class TextSink : public Sink {
 public:
  HttpResult<void> begin() override { return {}; }
  HttpResult<void> write(const char* data, std::size_t len) override {
    if (len > kMaxTextBody - body_.size())
      return std::unexpected(Error{Error::Stage::kBody, "response body is larger than 10 MiB"});
    body_.append(data, len);
    return {};
  }
  HttpResult<void> finish() override { return {}; }
  std::string text() const { return text::repair_utf8(body_); }

 private:
  std::string body_;
};

class FileSink : public Sink {
 public:
  FileSink(std::filesystem::path path, std::string url, std::uint64_t max_bytes)
      : path_(std::move(path)), url_(std::move(url)), max_bytes_(max_bytes) {}
  // Closes and deletes the file, if it was created: what a failed download
  // wrote is of no use to anyone.
  void discard() {
    if (!file_) return;
    file_.reset();
    (void)platform::remove_file(path_);
  }
  HttpResult<void> begin() override {
    auto file = platform::OutputFile::create(path_);
    if (!file) return std::unexpected(Error{Error::Stage::kFile, file.error()});
    file_.emplace(std::move(*file));
    return {};
  }
  HttpResult<void> write(const char* data, std::size_t len) override {
    if (len > max_bytes_ - written_)
      return std::unexpected(Error{Error::Stage::kBody, url_ + ": the download is larger than " +
                                                            std::to_string(max_bytes_) + " bytes"});
    if (auto written = file_->write(data, len); !written)
      return std::unexpected(Error{Error::Stage::kBody, written.error()});
    written_ += len;
    return {};
  }
  HttpResult<void> finish() override {
    if (auto closed = file_->close(); !closed)
      return std::unexpected(Error{Error::Stage::kBody, closed.error()});
    return {};
  }

 private:
  std::filesystem::path path_;
  std::string url_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t written_ = 0;
  std::optional<platform::OutputFile> file_;
};

enum class LimitHit { kNone, kTextAnswer, kTooSlow };

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  Sink* sink = nullptr;
  bool download = false;  // the speed floor applies, else the text answer's limit
  Limits limits;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t window_bytes = 0;  // bytes moved when the window began
  LimitHit limit_hit = LimitHit::kNone;
  bool begun = false;
  bool headers_done = false;     // the final answer's headers are complete
  bool location_seen = false;    // in the header block being read
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_failure;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (starts_with_ci(line, "HTTP/")) {
    t->location_seen = false;
  } else if (starts_with_ci(line, "location:")) {
    t->location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    bool followed = code >= 300 && code < 400 && t->location_seen;
    if (code >= 200 && !followed) t->headers_done = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (!t->begun) {
    t->begun = true;
    if (auto ok = t->sink->begin(); !ok) {
      t->failure = ok.error();
      return 0;
    }
  }
  if (auto ok = t->sink->write(data, len); !ok) {
    t->failure = ok.error();
    return 0;
  }
  return len;
}

// Enforces the time limits; curl calls it often while data moves and about
// once a second while none does.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (!t->download) {
    if (now - t->start < t->limits.text_answer) return 0;
    t->limit_hit = LimitHit::kTextAnswer;
    return 1;
  }
  std::uint64_t moved = static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(up);
  auto span = now - t->window_start;
  if (span < t->limits.slow_window) return 0;
  // Counters start again after a redirect.
  std::uint64_t in_window = moved >= t->window_bytes ? moved - t->window_bytes : moved;
  double seconds = std::chrono::duration<double>(span).count();
  if (static_cast<double>(in_window) <
      seconds * static_cast<double>(t->limits.slow_floor_bytes_per_second)) {
    t->limit_hit = LimitHit::kTooSlow;
    return 1;
  }
  t->window_start = now;
  t->window_bytes = moved;
  return 0;
}

// Adds the certificates of QMM_CA_FILE to the store that already holds the
// system's roots.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Only a regular file: a pipe in its place would hold every request.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      platform::is_file(*t->ca_file) ? BIO_new_file(t->ca_file->c_str(), "r") : nullptr, BIO_free);
  int added = 0;
  if (bio) {
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // A certificate the store already holds is no error.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++added;
    }
  }
  ERR_clear_error();
  if (added == 0) {
    t->ca_failure = "no certificate could be read from QMM_CA_FILE '" + *t->ca_file + "'";
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Whether curl timed a transfer out at the deadline, `ms_left` after it
// began, rather than at its connect limit. Whichever limit is the earlier
// ends it (curl's clock may run a little ahead of ours, so its end is not
// compared with the deadline itself): the deadline when it is, else the one
// that `took` is nearer to.
bool deadline_hit(CURLcode code, std::optional<long> ms_left,
                  std::chrono::steady_clock::duration took) {
  if (code != CURLE_OPERATION_TIMEDOUT || !ms_left) return false;
  const std::chrono::milliseconds deadline_after{*ms_left};
  const std::chrono::milliseconds connect_limit = std::chrono::seconds(kConnectTimeoutSeconds);
  return deadline_after <= connect_limit || took >= (connect_limit + deadline_after) / 2;
}

std::string effective_url(CURL* curl, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    return url;
  return fallback;
}

HttpResult<void> perform(const Request& request, const std::string* post_body, Sink& sink,
                         bool download) {
  if (request.https_only && !starts_with_ci(request.url, "https://"))
    return std::unexpected(
        Error{Error::Stage::kRequest, request.url + ": only https addresses are allowed"});
  std::optional<long> ms_left;  // before the caller's deadline
  if (request.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          Error{Error::Stage::kRequest, request.url + ": " + std::string(kDeadlineText), 0, true});
    ms_left = static_cast<long>(left.count());
  }
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle)
    return std::unexpected(Error{Error::Stage::kRequest, request.url + ": out of memory"});
  CURL* curl = handle.get();

  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  t.ca_file = services::extra_ca_file();
  t.download = download;
  t.limits = limits();
  t.start = t.window_start = std::chrono::steady_clock::now();

  // No Accept (curl would add "*/*") and no Expect: 100-continue on POST.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  for (const auto& [name, value] : request.headers)
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                      curl_slist_free_all);
  const char* protocols = request.https_only ? "https" : "http,https";
  // The loopback interface is never reached through a proxy; the player's
  // own proxy settings (the usual variables) hold for everything else.
  std::string no_proxy;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      no_proxy = std::string(value) + ",";
      break;
    }
  }
  no_proxy += "127.0.0.1,localhost,::1";
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // curl keeps this one to the millisecond, in every stage of the transfer.
  if (ms_left) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, *ms_left);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (t.ca_file) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
  }
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }

  CURLcode code = curl_easy_perform(curl);
  std::string url = effective_url(curl, request.url);
  if (code == CURLE_OK) {
    if (!t.begun) {
      t.begun = true;
      if (auto ok = sink.begin(); !ok) return ok;
    }
    return sink.finish();
  }
  if (t.failure) return std::unexpected(*t.failure);

  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text = url + ": status code " + std::to_string(status);
    if (redirects > 0) text += " (redirected from " + request.url + ")";
    return std::unexpected(Error{Error::Stage::kRequest, std::move(text), status});
  }

  const bool past_deadline =
      deadline_hit(code, ms_left, std::chrono::steady_clock::now() - t.start);
  std::string what;
  if (t.ca_failure)
    what = *t.ca_failure;
  else if (t.limit_hit == LimitHit::kTextAnswer)
    what = "no complete answer within " + seconds_text(t.limits.text_answer);
  else if (t.limit_hit == LimitHit::kTooSlow)
    what = "slower than " + speed_text(t.limits.slow_floor_bytes_per_second) + " over " +
           seconds_text(t.limits.slow_window);
  else if (past_deadline)
    what = kDeadlineText;
  else if (code == CURLE_TOO_MANY_REDIRECTS)
    what = "too many redirects (more than " + std::to_string(kMaxRedirects) + ")";
  else if (code == CURLE_UNSUPPORTED_PROTOCOL && request.https_only)
    what = "only https addresses are allowed";
  else if (errbuf[0] != '\0')
    what = errbuf;
  else
    what = curl_easy_strerror(code);
  Error::Stage stage = t.headers_done ? Error::Stage::kBody : Error::Stage::kRequest;
  return std::unexpected(Error{stage, url + ": " + what, 0, past_deadline});
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds span) {
  long long ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + (ms == 1000 ? " second" : " seconds");
}

HttpResult<std::string> get_text(const Request& request) {
  TextSink sink;
  if (auto ok = perform(request, nullptr, sink, false); !ok) return ok.failure();
  return sink.text();
}

HttpResult<void> download_to_file(const Request& request, const std::filesystem::path& file,
                                  std::uint64_t max_bytes) {
  FileSink sink(file, request.url, max_bytes != 0 ? max_bytes : limits().max_download_bytes);
  auto done = perform(request, nullptr, sink, true);
  if (!done) sink.discard();
  return done;
}

HttpResult<std::string> post_text(const Request& request, std::string_view body) {
  TextSink sink;
  std::string copy(body);
  if (auto ok = perform(request, &copy, sink, false); !ok) return ok.failure();
  return sink.text();
}

Limits limits() {
  std::lock_guard guard(limits_lock);
  return current_limits;
}

void set_limits_for_testing(const Limits& limits) {
  std::lock_guard guard(limits_lock);
  current_limits = limits;
}

}  // namespace http
