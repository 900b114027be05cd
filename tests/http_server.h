// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS.
//
//   testing_support::HttpServer server([](const testing_support::HttpRequest& r) {
//     if (r.path == "/api/catalog") return testing_support::HttpResponse::text("{...}");
//     return testing_support::HttpResponse::status_only(404);
//   }, testing_support::HttpServer::Scheme::kHttps);
//   std::string url = server.url("/api/catalog");   // https://127.0.0.1:<port>/api/catalog
//
// The server listens on an ephemeral port of 127.0.0.1 from construction
// until destruction. Each connection gets its own thread and carries one
// request (the answer says "Connection: close"). The handler runs on that
// thread; it may be called for several connections at once, so a handler
// that keeps state guards it. Every request is also recorded (requests()).
//
// HTTPS: the server's certificate (for 127.0.0.1 and localhost) is signed by
// a test certificate authority made once per process (test_ca()). Making an
// HTTPS server (or calling test_ca()) writes the authority's PEM file, sets
// QMM_CA_FILE to it and has the program read its environment variables again
// (services::reread_environment), so the program's HTTP client trusts the
// server while still verifying it. Tests that point QMM_BEPINEX_BUILDS_URL or
// QMM_NEXUS_GRAPHQL_URL at a server call services::reread_environment() after
// setting them. Nothing but 127.0.0.1 is ever contacted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target up to '?'
  std::string query;   // after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;  // read by Content-Length (chunked bodies are refused)

  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  // Sent as given; Content-Length and "Connection: close" are added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's content, streamed (body is ignored).
  std::optional<std::filesystem::path> file;
  // Send the status line and the headers (announcing the body's length),
  // then nothing more until the server is destroyed.
  bool stall_after_headers = false;
  // Take the request and send nothing at all until the server is destroyed.
  bool stall_before_headers = false;
  // Announce a body of far more than any test reads and send zero bytes
  // until the client goes away or the server is destroyed (body is ignored).
  bool endless_body = false;
  // Send the status line and the headers (announcing the body's length) and
  // only this many bytes of the body, then close the connection.
  std::optional<std::size_t> cut_body_after;
  // Send the status line and the headers, then the body one byte at a time
  // with this pause before each (a slow server); a destroyed server stops.
  std::optional<std::chrono::milliseconds> drip_every;
  // Called on the server's thread once all of the body but its last byte is
  // sent; the last byte follows when it returns (a body given as text).
  std::function<void()> before_last_byte;

  static HttpResponse text(std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse json(std::string body);
  static HttpResponse html(std::string body);
  static HttpResponse file_body(std::filesystem::path file,
                                std::string content_type = "application/octet-stream");
  static HttpResponse redirect(std::string location, int status = 302);
  static HttpResponse status_only(int status);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  enum class Scheme { kHttp, kHttps };

  explicit HttpServer(HttpHandler handler, Scheme scheme = Scheme::kHttp);
  ~HttpServer();  // stops listening, ends stalled answers, joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", then `path`.
  std::string url(std::string_view path = "") const;
  // Replaces the handler for the connections accepted from now on.
  void set_handler(HttpHandler handler);
  // Every request read so far, in the order they were read.
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Scheme scheme_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::shared_ptr<const HttpHandler> handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The process-wide test certificate authority.
struct TestCa {
  std::filesystem::path ca_file;  // the authority's certificate, PEM
  std::string ca_pem;
};
// Made on first use. Every call sets QMM_CA_FILE to ca_file (in case a test
// changed it) and has the program read its environment again.
const TestCa& test_ca();

// A certificate and key for 127.0.0.1 and localhost signed by test_ca(), PEM.
struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};
ServerCertificate make_server_certificate();

}  // namespace testing_support
