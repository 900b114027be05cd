/*
 * Runs a small HTTP server on the loopback interface, with a throwaway certificate authority so
 * that it can also speak TLS. The constructor binds the socket and starts one accepting thread,
 * which hands each accepted socket to a worker thread. A worker does the handshake, parses one
 * request, records it, calls the handler and then sends the answer with whatever stall, cut or
 * drip the response asks for. One mutex guards the handler, the recorded requests and the worker
 * list, and it pairs with a condition variable that wakes stalled answers on destruction. The
 * authority is shared by the whole process.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/services.h"
#include "common/utf8.h"
#include "testing.h"

namespace testing_support {
namespace {

// Marked noreturn, so code after a failed check can rely on the checked value without an else
// branch.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test HTTP server: " + what);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Other codes still get a non-empty phrase; HTTP clients go by the number, not the text.
    default:
      return "Status";
  }
}

// ---- Certificates -------------------------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("cannot make a key");
  return key;
}

// The context carries both certificates because some values are computed from them: "hash" is
// derived from the subject's public key and "keyid" is taken from the issuer's key identifier. The
// public key must therefore be set on `cert` before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("cannot make extension " + std::string(value));
  // Position -1 appends. The certificate stores its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed authority certificate; otherwise the result is a server
// certificate signed with `issuer_key`. `key` is the subject's own key in both cases.
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until 7 * 24 * 3600 = 604800
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject name has to be filled in before this point: a self-signed certificate copies its
  // own subject as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so both ways of addressing the local server
    // verify.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    fail("cannot sign a certificate");
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // With no cipher and no passphrase given, the key is written unencrypted and can be read back
  // without a prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

struct Authority {
  TestCa public_part;
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  std::unique_ptr<TempDir> dir;
  // Serial 1 belongs to the authority's own certificate, so the ones it issues start at 2.
  long next_serial = 2;
  // Held while a certificate is issued, so that concurrent callers do not take the same serial.
  std::mutex mutex;
};

// Made on first use; its folder goes away when the process ends.
Authority& authority() {
  static const std::unique_ptr<Authority> a = [] {
    auto made = std::make_unique<Authority>();
    made->key = new_key();
    made->cert = new_certificate(made->key.get(), "QMM test authority", nullptr, nullptr, 1);
    made->dir = std::make_unique<TempDir>();
    made->public_part.ca_pem = cert_pem(made->cert.get());
    made->public_part.ca_file = made->dir->path() / "test-ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(made->public_part.ca_file, std::ios::binary) << made->public_part.ca_pem;
    return made;
  }();
  return *a;
}

// ---- One connection -----------------------------------------------------------------

class Connection {
 public:
  // Takes over `fd`, which the destructor closes. With a context, the TLS handshake happens here
  // and blocks the calling thread; the caller checks ok() before reading.
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      // OpenSSL forbids SSL_shutdown after a fatal error, so the closing alert is skipped once the
      // handshake or a write has failed.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Up to `len` bytes; 0 at the end or on an error.
  std::size_t read(char* buf, std::size_t len) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buf, static_cast<int>(len));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Sends all of `data`, looping because one call may accept only part of it. A failure also
  // clears `ok_`, which the destructor consults.
  bool write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return ok_ = false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return ok_ = false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Reads one request; none when the peer sent something unreadable.
std::optional<HttpRequest> read_request(Connection& conn) {
  // Holds everything received so far, which may already include the start of the body after the
  // blank line.
  std::string data;
  std::size_t header_end = std::string::npos;
  char buf[16384];
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds the header block at about 1 MiB (1048576 bytes). The check runs before each read, so
    // the buffer may exceed it by up to one 16384-byte chunk.
    if (data.size() > (1u << 20)) return std::nullopt;
    std::size_t n = conn.read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    data.append(buf, n);
  }
  HttpRequest req;
  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The first and the last space split the line: "GET /a?b=1 HTTP/1.1" gives the method "GET", the
  // target "/a?b=1", and below it the path "/a" and the query "b=1". With fewer than two spaces
  // the request is refused.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // After the last line this lands beyond the end of `head`, which ends the loop.
    pos = end + 2;
  }
  if (auto te = req.header("Transfer-Encoding")) return std::nullopt;
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  // The 4 skips the "\r\n\r\n" itself. What arrived along with the headers counts towards the
  // body, and the loop reads only the remainder.
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    std::size_t n = conn.read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    req.body.append(buf, n);
  }
  // Drops bytes beyond the announced length; without a Content-Length the body ends up empty.
  req.body.resize(length);
  return req;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

HttpResponse HttpResponse::text(std::string body, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
HttpResponse HttpResponse::json(std::string body) {
  return text(std::move(body), "application/json");
}
HttpResponse HttpResponse::html(std::string body) {
  return text(std::move(body), "text/html; charset=utf-8");
}
HttpResponse HttpResponse::file_body(std::filesystem::path file, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  // Only the path is kept. The file is measured and opened when the answer is sent, so it must
  // still exist then.
  r.file = std::move(file);
  return r;
}
HttpResponse HttpResponse::redirect(std::string location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
HttpResponse HttpResponse::status_only(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

const TestCa& test_ca() {
  Authority& a = authority();
  setenv("QMM_CA_FILE", a.public_part.ca_file.c_str(), 1);
  services::reread_environment();
  return a.public_part;
}

ServerCertificate make_server_certificate() {
  Authority& a = authority();
  std::lock_guard lock(a.mutex);
  KeyPtr key = new_key();
  CertPtr cert =
      new_certificate(key.get(), "127.0.0.1", a.cert.get(), a.key.get(), a.next_serial++);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

HttpServer::HttpServer(HttpHandler handler, Scheme scheme)
    : scheme_(scheme), handler_(std::make_shared<const HttpHandler>(std::move(handler))) {
  // A client that goes away mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  if (scheme_ == Scheme::kHttps) {
    // Called for its effect: the program must trust the authority before a client connects here.
    test_ca();
    ServerCertificate made = make_server_certificate();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The BIOs read straight from the strings in `made` without copying, so `made` has to outlive
    // them.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(made.cert_pem.data(), static_cast<int>(made.cert_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(made.key_pem.data(), static_cast<int>(made.key_pem.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    if (ctx == nullptr || cert == nullptr || key == nullptr ||
        SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      fail("cannot set up TLS");
    // The context holds its own references to both, so the local ones are released.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the socket and the other members at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing
    // `stopping_` and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Joined before the socket is closed, so the loop never polls a closed descriptor, and no worker
  // is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that they can be joined without the mutex, which they need in
    // order to wake up and finish.
    workers.swap(workers_);
  }
  stop_cv_.notify_all();
  for (auto& w : workers) w.join();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(scheme_ == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::make_shared<const HttpHandler>(std::move(handler));
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout is what lets the loop notice `stopping_` when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  Connection conn(fd, static_cast<SSL_CTX*>(ssl_ctx_));
  if (!conn.ok()) return;
  auto request = read_request(conn);
  if (!request) return;
  std::shared_ptr<const HttpHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a handler that looks at requests() finds its own
    // request there.
    requests_.push_back(*request);
    // Sharing ownership keeps this handler alive if set_handler() replaces it during the call. The
    // call itself is made without the mutex, so handlers can run side by side.
    handler = handler_;
  }
  HttpResponse response = (*handler)(*request);
  if (response.stall_before_headers) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex while asleep, so a stalled answer does not block other
    // connections.
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
    return;
  }

  std::uint64_t length = response.body.size();
  // Announces 2^40 = 1099511627776 bytes.
  if (response.endless_body) length = std::uint64_t{1} << 40;
  if (response.file) {
    std::error_code ec;
    length = std::filesystem::file_size(*response.file, ec);
    if (ec) fail("cannot serve " + response.file->string());
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (!conn.write(head)) return;
  if (response.stall_after_headers) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
    return;
  }
  if (response.endless_body) {
    const std::string zeros(65536, '\0');
    while (!stopping_ && conn.write(zeros)) {
    }
    return;
  }
  // The header still announced the full length. With a 10-byte body and `cut_body_after` 4, the
  // client is told 10, receives 4 and then sees the connection close.
  std::uint64_t limit = response.cut_body_after.value_or(length);
  if (response.drip_every && !response.file) {
    for (std::size_t i = 0; i < limit && i < response.body.size(); ++i) {
      {
        std::unique_lock lock(mutex_);
        // Returns true only when the server is stopping; an elapsed pause gives false and the next
        // byte is sent. The lock ends before the write, so a slow client does not hold it.
        if (stop_cv_.wait_for(lock, *response.drip_every, [this] { return stopping_.load(); }))
          return;
      }
      if (!conn.write(std::string_view(response.body).substr(i, 1))) return;
    }
    return;
  }
  if (response.file) {
    std::ifstream in(*response.file, std::ios::binary);
    char buf[65536];
    std::uint64_t sent = 0;
    while (sent < limit && in) {
      // Never reads past the limit: for 70000 bytes the reads ask for 65536 and then 4464.
      in.read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buf, limit - sent)));
      std::size_t got = static_cast<std::size_t>(in.gcount());
      if (got == 0 || !conn.write(std::string_view(buf, got))) return;
      sent += got;
    }
  } else {
    std::string_view body =
        std::string_view(response.body).substr(0, static_cast<std::size_t>(limit));
    // With the body "hello", "hell" is sent, the callback runs, then "o" follows. If the body is
    // cut, the last byte is that of the cut part.
    if (response.before_last_byte && !body.empty()) {
      if (!conn.write(body.substr(0, body.size() - 1))) return;
      response.before_last_byte();
      body = body.substr(body.size() - 1);
    }
    conn.write(body);
  }
}

}  // namespace testing_support
