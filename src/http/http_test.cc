// The HTTP client against local servers (plain and TLS) on 127.0.0.1.
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include "common/services.h"
#include "http_server.h"
#include "testing.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Stage = http::Error::Stage;

// Fields not named here keep their defaults, so plain http is accepted and no deadline applies
// until a test sets https_only or deadline on the returned value.
http::Request request(std::string url) {
  return {.url = std::move(url), .user_agent = "QMM-Test/1", .headers = {}};
}

TEST(Http, GetTextSendsOnlyTheGivenHeadersOverHttpAndHttps) {
  for (auto scheme : {HttpServer::Scheme::kHttp, HttpServer::Scheme::kHttps}) {
    // The handler answers with a lone 0xFF byte, which can't occur in valid UTF-8, so one exchange
    // checks both the headers sent and the repair of the body.
    HttpServer server([](const HttpRequest&) { return HttpResponse::text("hello \xff there"); },
                      scheme);
    auto r = request(server.url("/page?x=1"));
    r.headers = {{"X-One", "1"}, {"X-Two", "two"}};
    auto body = http::get_text(r);
    ASSERT_TRUE(body) << body.error().text;
    // The one bad byte comes back as the three bytes of U+FFFD. TextSink repairs the collected
    // body only when text() is called, so a character split between two curl callbacks is not
    // mistaken for a bad one.
    EXPECT_EQ(*body, "hello \xEF\xBF\xBD there");  // invalid UTF-8 replaced
    auto seen = server.requests();
    // This must stop the test on failure, because the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/page?x=1");
    EXPECT_EQ(seen[0].header("User-Agent"), "QMM-Test/1");
    EXPECT_EQ(seen[0].header("Accept"), std::nullopt);
    EXPECT_EQ(seen[0].header("X-One"), "1");
    EXPECT_EQ(seen[0].header("X-Two"), "two");
  }
}

TEST(Http, PostSendsTheBodyAndHeadersExactly) {
  HttpServer server(
      [](const HttpRequest& r) { return HttpResponse::json("{\"echo\":" + r.body + "}"); },
      HttpServer::Scheme::kHttps);
  auto r = request(server.url("/v2/graphql"));
  r.headers = {{"Content-Type", "application/json"}};
  std::string big(5000, 'x');  // large enough that curl would otherwise ask for 100-continue
  // The added quotes make the body a valid JSON string of 5002 bytes, which keeps the echoed
  // answer valid JSON too.
  auto answer = http::post_text(r, "\"" + big + "\"");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "{\"echo\":\"" + big + "\"}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "\"" + big + "\"");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept"), std::nullopt);
}

TEST(Http, StatusFailuresNameTheLastAndTheFirstAddress) {
  HttpServer server([](const HttpRequest& r) {
    if (r.path == "/moved") return HttpResponse::redirect("/gone");
    if (r.path == "/gone") {
      // The 404 carries a body on purpose: CURLOPT_FAILONERROR must keep those 1000 bytes from
      // reaching the sink, or the download below would create a file from an error page.
      auto answer = HttpResponse::text(std::string(1000, 'b'));
      answer.status = 404;
      return answer;
    }
    return HttpResponse::status_only(503);
  });
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/gone", server.url("/gone") + ": status code 404"},
      {"/down", server.url("/down") + ": status code 503"},
      {"/moved",
       server.url("/gone") + ": status code 404 (redirected from " + server.url("/moved") + ")"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto body = http::get_text(request(server.url(c.path)));
    ASSERT_FALSE(body) << c.path;
    // The stage is the request's even though the final headers arrived, because perform sets it
    // directly for a bad status and does not consult headers_done.
    EXPECT_EQ(body.error().stage, Stage::kRequest);
    EXPECT_EQ(body.error().text, c.text);
    // A failed download creates no file.
    auto saved = http::download_to_file(request(server.url(c.path)), tmp / "file");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.text);
    // on_body never ran, so FileSink::begin() was not called and discard() had nothing to delete.
    EXPECT_FALSE(std::filesystem::exists(tmp / "file"));
  }
}

TEST(Http, FollowsFiveRedirectsAndNoMore) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  HttpServer server([](const HttpRequest& r) {
    // "/hop/" is five characters long, so substr(5) leaves just the number: "/hop/5" gives 5.
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return HttpResponse::text("arrived");
    // Odd hops answer 301 and even ones 307, so a single chain covers both a permanent and a
    // temporary redirect.
    return HttpResponse::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 301 : 307);
  });
  // The path 5, 4, 3, 2, 1, 0 takes five redirects, exactly kMaxRedirects. Starting at 6 needs one
  // more, which curl refuses with CURLE_TOO_MANY_REDIRECTS.
  auto five = http::get_text(request(server.url("/hop/5")));
  ASSERT_TRUE(five) << five.error().text;
  EXPECT_EQ(*five, "arrived");
  auto six = http::get_text(request(server.url("/hop/6")));
  ASSERT_FALSE(six);
  // Each 3xx answer here has a Location header, so on_header never marks the headers as final and
  // the failure stays in the request stage.
  EXPECT_EQ(six.error().stage, Stage::kRequest);
  EXPECT_NE(six.error().text.find("too many redirects"), std::string::npos) << six.error().text;
}

TEST(Http, TextBodiesAreCappedAtTenMebibytesButDownloadsAreNot) {
  TempDir tmp;
  const std::size_t cap = http::kMaxTextBody;
  // One byte above the cap is the smallest body that must fail as text, while "/exact" is the
  // largest that must pass. Together they pin the comparison in TextSink::write.
  testing_support::write_file(tmp / "big", std::string(cap + 1, 'a'));
  HttpServer server([&](const HttpRequest& r) {
    if (r.path == "/exact") return HttpResponse::text(std::string(cap, 'a'));
    return HttpResponse::file_body(tmp / "big");
  });
  auto exact = http::get_text(request(server.url("/exact")));
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), cap);

  auto over = http::get_text(request(server.url("/big")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().stage, Stage::kBody);
  // There is no address in front, because an error stored by on_body is returned as the sink made
  // it, before perform builds its own text.
  EXPECT_EQ(over.error().text, "response body is larger than 10 MiB");

  auto saved = http::download_to_file(request(server.url("/big")), tmp / "download");
  ASSERT_TRUE(saved) << saved.error().text;
  // FileSink checks its own max_bytes and not kMaxTextBody, so the same body is saved whole.
  EXPECT_EQ(std::filesystem::file_size(tmp / "download"), cap + 1);
}

TEST(Http, DownloadFailuresByStage) {
  TempDir tmp;
  HttpServer server([](const HttpRequest& r) {
    auto answer = HttpResponse::text(std::string(100000, 'z'));
    if (r.path == "/cut") answer.cut_body_after = 5000;
    return answer;
  });
  // The file cannot be created: the folder is missing.
  auto no_folder = http::download_to_file(request(server.url("/ok")), tmp / "missing" / "f");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().stage, Stage::kFile);
  // Error 2 is ENOENT, the system's code for a missing file or folder.
  EXPECT_NE(no_folder.error().text.find("(os error 2)"), std::string::npos)
      << no_folder.error().text;

  // The body is cut off: what arrived is deleted, even over an older file.
  testing_support::write_file(tmp / "cut", "older");
  auto cut = http::download_to_file(request(server.url("/cut")), tmp / "cut");
  ASSERT_FALSE(cut);
  // The headers were complete before the connection broke, so headers_done is set and the failure
  // counts as one of the body.
  EXPECT_EQ(cut.error().stage, Stage::kBody);
  EXPECT_TRUE(cut.error().text.starts_with(server.url("/cut") + ": ")) << cut.error().text;
  EXPECT_FALSE(std::filesystem::exists(tmp / "cut"));

  // Nothing listens: a transport failure.
  std::string closed_url;
  {
    // This server exists only to obtain a port number. It is destroyed at the end of the block,
    // before the request is made.
    HttpServer gone([](const HttpRequest&) { return HttpResponse::status_only(200); });
    closed_url = gone.url("/x");
  }
  auto refused = http::get_text(request(closed_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::kRequest);
  EXPECT_TRUE(refused.error().text.starts_with(closed_url + ": ")) << refused.error().text;
}

// Shortened limits for one test; the defaults come back at its end.
struct ShortLimits {
  // The limits are shared by the whole process, and perform copies them when a request starts, so
  // this object must be built before the request it is meant to affect.
  explicit ShortLimits(http::Limits limits) { http::set_limits_for_testing(limits); }
  // This restores the built-in defaults and not the previous values, so an inner ShortLimits would
  // also end the effect of an outer one.
  ~ShortLimits() { http::set_limits_for_testing(http::Limits{}); }
};

// A port that takes connections (the kernel completes them) but never
// answers: nothing accepts them.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname then reads back which port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: a socket must be bound before it listens, and the port is known only
    // after bind. The first step that fails skips the rest.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no silent port";
    port_ = ntohs(addr.sin_port);
  }
  // The descriptor stays open as long as the object lives, since closing it would make connections
  // fail at once instead of hanging.
  ~SilentPort() { ::close(fd_); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Http, SlowServersAreCutOffByTheirOwnLimit) {
  TempDir tmp;
  HttpServer server([](const HttpRequest& r) {
    auto answer = HttpResponse::text(std::string(400, 'q'));
    if (r.path == "/stall") answer.stall_after_headers = true;
    if (r.path == "/drip") answer.drip_every = std::chrono::milliseconds(50);
    return answer;
  });
  SilentPort silent;
  const std::string text_limit = ": no complete answer within ";
  const std::string speed_limit = ": slower than 1 KiB/s over ";
  enum class Kind { kGet, kPost, kDownload };
  struct Case {
    Kind kind;
    std::string url;
    Stage stage;  // the stage of a cut that came after whatever headers there are
  } cases[] = {
      // Still sending, but too slowly for a whole answer in time.
      {Kind::kGet, server.url("/drip"), Stage::kBody},
      {Kind::kPost, server.url("/drip"), Stage::kBody},
      {Kind::kGet, server.url("/stall"), Stage::kBody},
      {Kind::kGet, silent.url("/none"), Stage::kRequest},
      // 20 bytes a second stays below the floor, as does nothing at all.
      {Kind::kDownload, server.url("/drip"), Stage::kBody},
      {Kind::kDownload, server.url("/stall"), Stage::kBody},
      {Kind::kDownload, silent.url("/none"), Stage::kRequest},
  };
  // The limit's stage tells whether the answer's headers had come. On a
  // loaded machine they may come after a short limit, so each case starts at
  // 0.5 s and doubles the limit until they come in time; every try is cut
  // off by the limit, which its text names. All stay below the drip's 20 s.
  const std::pair<std::chrono::milliseconds, std::string> spans[] = {
      {std::chrono::milliseconds(500), "0.5 seconds"}, {std::chrono::seconds(1), "1 second"},
      {std::chrono::seconds(2), "2 seconds"},          {std::chrono::seconds(4), "4 seconds"},
      {std::chrono::seconds(8), "8 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Keeps the stage of the latest try, so the check after the loop still fails if no span was
    // long enough.
    std::optional<Stage> stage;
    for (const auto& [span, span_text] : spans) {
      SCOPED_TRACE(span_text);
      // One span serves both limits: text requests read text_answer and downloads read
      // slow_window. At 0.5 s the floor asks for 512 bytes, while the drip delivers about 10.
      ShortLimits limits(
          {.text_answer = span, .slow_window = span, .slow_floor_bytes_per_second = 1024});
      auto start = std::chrono::steady_clock::now();
      http::Error error;
      if (c.kind == Kind::kDownload) {
        auto saved = http::download_to_file(request(c.url), tmp / "f");
        ASSERT_FALSE(saved);
        error = saved.error();
        // What arrived before the limit is not kept.
        EXPECT_FALSE(std::filesystem::exists(tmp / "f"));
      } else {
        auto body = c.kind == Kind::kGet ? http::get_text(request(c.url))
                                         : http::post_text(request(c.url), "{}");
        ASSERT_FALSE(body);
        error = body.error();
      }
      // For 500 ms, seconds_text turns the remainder into "500", strips the zeros and yields "0.5
      // seconds". A floor of 1024 divides evenly, so speed_text prints "1 KiB/s".
      EXPECT_EQ(error.text,
                c.url + (c.kind == Kind::kDownload ? speed_limit : text_limit) + span_text);
      // Cut off by the limit, far sooner than the server's end.
      EXPECT_LT(std::chrono::steady_clock::now() - start, span + std::chrono::seconds(10));
      stage = error.stage;
      if (stage == c.stage) break;
      // Only headers that came too late give the request's stage.
      EXPECT_EQ(error.stage, Stage::kRequest);
    }
    EXPECT_EQ(stage, c.stage);
  }
}

// A deadline of the caller's cuts a request short long before the client's
// own limits (a minute here), in whatever stage the request is; one that has
// passed sends nothing at all.
TEST(Http, ADeadlineCutsARequestShort) {
  TempDir tmp;
  HttpServer server([](const HttpRequest& r) {
    auto answer = HttpResponse::text(std::string(400, 'q'));
    answer.stall_before_headers = r.path == "/silent";
    answer.stall_after_headers = r.path == "/stall";
    return answer;
  });
  enum class Kind { kGet, kPost, kDownload };
  const std::pair<Kind, std::string> cases[] = {
      {Kind::kGet, "/silent"},
      {Kind::kPost, "/stall"},
      {Kind::kDownload, "/silent"},
      {Kind::kDownload, "/stall"},
  };
  // The failure's text, marked when the deadline ended the request.
  auto run = [&](Kind kind, const http::Request& r) {
    auto text = [](const http::Error& e) {
      // The mark makes the text comparison also check past_deadline, which callers could not
      // otherwise tell from the wording alone.
      return e.text + (e.past_deadline ? " [deadline]" : "");
    };
    if (kind == Kind::kDownload) {
      auto saved = http::download_to_file(r, tmp / "f");
      EXPECT_FALSE(std::filesystem::exists(tmp / "f"));
      return saved ? std::string("done") : text(saved.error());
    }
    auto body = kind == Kind::kGet ? http::get_text(r) : http::post_text(r, "{}");
    return body ? std::string("done") : text(body.error());
  };
  for (const auto& [kind, path] : cases) {
    SCOPED_TRACE(path);
    auto r = request(server.url(path));
    const auto start = std::chrono::steady_clock::now();
    // About 500 ms remain when perform starts, less than the 30 s connect limit, so deadline_hit
    // attributes a curl timeout to the deadline whatever time was measured.
    r.deadline = start + std::chrono::milliseconds(500);
    EXPECT_EQ(run(kind, r), r.url + ": no complete answer before the deadline [deadline]");
    // The bound is half of the one-minute default limits, so passing it shows that those limits
    // did not end the request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  const std::size_t seen = server.requests().size();
  for (const auto& [kind, path] : cases) {
    auto r = request(server.url(path));
    // By the time perform subtracts the clock, nothing is left. Rounding up still gives zero or
    // less, so it returns before a curl handle is even created.
    r.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(run(kind, r), r.url + ": no complete answer before the deadline [deadline]");
  }
  // An unchanged count proves that the second loop never reached the server.
  EXPECT_EQ(server.requests().size(), seen);
}

TEST(Http, ASlowDownloadAboveTheFloorCompletes) {
  // 50 bytes a second against a floor of 5.
  ShortLimits limits({.text_answer = std::chrono::milliseconds(60'000),
                      .slow_window = std::chrono::milliseconds(300),
                      .slow_floor_bytes_per_second = 5});
  TempDir tmp;
  HttpServer server([](const HttpRequest&) {
    auto answer = HttpResponse::text(std::string(40, 'd'));
    // 40 bytes at 20 ms each take about 0.8 s, longer than two windows of 300 ms. A window sees
    // roughly 15 bytes where 1.5 are needed, so on_progress has to restart its window and let the
    // transfer go on.
    answer.drip_every = std::chrono::milliseconds(20);
    return answer;
  });
  auto saved = http::download_to_file(request(server.url("/slow")), tmp / "f");
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(testing_support::read_file(tmp / "f"), std::string(40, 'd'));
}

TEST(Http, LimitsDefaultToOneMinuteAndOneKibibytePerSecond) {
  // This reads the live shared limits, so it also depends on earlier tests having put the defaults
  // back.
  http::Limits defaults = http::limits();
  EXPECT_EQ(defaults.text_answer, std::chrono::seconds(60));
  EXPECT_EQ(defaults.slow_window, std::chrono::seconds(60));
  EXPECT_EQ(defaults.slow_floor_bytes_per_second, 1024u);
}

TEST(Http, TlsIsVerifiedAgainstTheSystemRootsAndQmmCaFile) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::text("secret"); },
                    HttpServer::Scheme::kHttps);
  {
    // Without the test authority the server's certificate is not trusted.
    ScopedEnv no_ca("QMM_CA_FILE", std::nullopt);
    // The variable has just changed, and perform gets the path through services::extra_ca_file(),
    // so the environment is read again before the request.
    services::reread_environment();
    auto body = http::get_text(request(server.url("/")));
    ASSERT_FALSE(body);
    // Verification fails during the TLS handshake, before any header arrives, hence the request
    // stage.
    EXPECT_EQ(body.error().stage, Stage::kRequest);
  }
  {
    TempDir tmp;
    // The file exists and opens but holds no PEM block, so on_ssl_context adds no certificate and
    // stops the connection. The system's roots are not used as a fallback.
    testing_support::write_file(tmp / "empty.pem", "not a certificate");
    ScopedEnv bad_ca("QMM_CA_FILE", (tmp / "empty.pem").string());
    services::reread_environment();
    auto body = http::get_text(request(server.url("/")));
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().text.find("no certificate could be read from QMM_CA_FILE"),
              std::string::npos)
        << body.error().text;
  }
  testing_support::test_ca();
  auto body = http::get_text(request(server.url("/")));
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "secret");
}

TEST(Http, HttpsOnlyRefusesPlainAddressesAndRedirects) {
  // The handler of the second server refers to this one, so it must be declared first and
  // destroyed last.
  HttpServer plain([](const HttpRequest&) { return HttpResponse::text("plain"); });
  HttpServer secure([&](const HttpRequest&) { return HttpResponse::redirect(plain.url("/file")); },
                    HttpServer::Scheme::kHttps);
  auto r = request(plain.url("/file"));
  r.https_only = true;
  auto direct = http::get_text(r);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, plain.url("/file") + ": only https addresses are allowed");

  // The request keeps https_only. This address passes perform's prefix check, so it is curl's
  // limit on redirect protocols that has to refuse the second hop.
  r.url = secure.url("/file");
  auto redirected = http::get_text(r);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().stage, Stage::kRequest);
  EXPECT_NE(redirected.error().text.find("only https addresses are allowed"), std::string::npos)
      << redirected.error().text;
  // The direct request was refused before curl started and the redirect before it was followed, so
  // neither reached the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
