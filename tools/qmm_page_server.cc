// qmm_page_server: for the page's browser tests only. Serves the page from the
// same embedded AssetTable as the program and answers each command with the
// real dispatcher, on the data folder of the environment it runs in (the
// tests give it their own HOME and XDG folders). Listens on 127.0.0.1 only.
//
//   qmm_page_server [--harness FILE]
//
// Prints "http://127.0.0.1:<port>/" on its first line of output once it
// listens, runs the start-up step's preparation of the data folder, then
// serves until it is sent SIGTERM or SIGINT.
//
//   GET  /<asset path>            an AssetTable file ("/" is "/index.html")
//   POST /__qmm/invoke/<command>  body: the JSON arguments. 200 with the JSON
//                                 answer; 422 with the error text as a JSON
//                                 string; 404 with the not-found text.
//   GET  /__test__/harness.js     FILE, which stands in for the shell's bridge;
//                                 with --harness, the page loads it first.
//   GET  /__test__/commands       the dispatcher's command names, a JSON array.
//
// Commands run one at a time, in the order they arrive, as in the program.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http_server.h"
#include "lib/assets.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "listing/app_handle.h"

namespace {

// `%XX` escapes turned back into their bytes, by libcurl (the HTTP client's
// library); anything malformed stays as it is.
std::string percent_decoded(std::string_view text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (!decoded) return std::string(text);
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

using testing_support::HttpRequest;
using testing_support::HttpResponse;

// The program's policy, with connections to its own origin allowed for the
// harness's command calls.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
constexpr std::string_view kInvokePrefix = "/__qmm/invoke/";
constexpr std::string_view kHarnessPath = "/__test__/harness.js";
constexpr std::string_view kCommandsPath = "/__test__/commands";

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PageServer {
  manager::AppHandle app;
  std::optional<std::string> harness;
  std::mutex command_lock;  // the back end answers one command at a time

  HttpResponse handle(const HttpRequest& request) {
    if (request.method == "POST" && request.path.starts_with(kInvokePrefix))
      return invoke(request.path.substr(kInvokePrefix.size()), request.body);
    if (request.method != "GET") return HttpResponse::status_only(405);
    if (request.path == kHarnessPath && harness) {
      HttpResponse response = HttpResponse::text(*harness, "text/javascript");
      response.headers.emplace_back("Cache-Control", "no-store");
      return response;
    }
    if (request.path == kCommandsPath) {
      std::string list = "[";
      for (const lib::CommandInfo& command : lib::command_list())
        list += json::quote(command.name) + ",";
      if (list.size() > 1) list.pop_back();
      return HttpResponse::json(list + "]");
    }
    return asset(request.path == "/" ? "/index.html" : request.path);
  }

  HttpResponse invoke(std::string_view encoded_name, const std::string& body) {
    // The page's bridge sends the name percent-encoded.
    const std::string name = percent_decoded(encoded_name);
    std::lock_guard lock(command_lock);
    lib::CommandCall call{name, body.empty() ? std::string("{}") : body};
    auto answer = lib::invoke_handler(app, call);
    if (!answer) {
      HttpResponse response = HttpResponse::json(json::quote(lib::command_not_found_text(name)));
      response.status = 404;
      return response;
    }
    HttpResponse response = HttpResponse::json(answer->json);
    response.status = answer->ok ? 200 : 422;
    return response;
  }

  HttpResponse asset(const std::string& path) {
    const lib::Asset* found = lib::find_asset(path);
    if (!found) return HttpResponse::status_only(404);
    auto bytes = lib::asset_bytes(*found);
    if (!bytes) {
      HttpResponse broken = HttpResponse::text(bytes.error());
      broken.status = 500;
      return broken;
    }
    std::string body = std::move(*bytes);
    HttpResponse response;
    response.headers.emplace_back("Content-Type", std::string(lib::asset_content_type(path)));
    response.headers.emplace_back("Cache-Control", "no-store");
    if (path == "/index.html") {
      response.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
      // The harness runs before the page's module script.
      std::size_t at = body.find("<script");
      if (harness && at != std::string::npos)
        body.insert(at, "<script src=\"" + std::string(kHarnessPath) + "\"></script>\n    ");
    }
    response.body = std::move(body);
    return response;
  }
};

}  // namespace

int main(int argc, char** argv) {
  PageServer page;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--harness" && i + 1 < argc) {
      page.harness = read_whole(argv[++i]);
      if (!page.harness) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: qmm_page_server [--harness FILE]\n");
      return 2;
    }
  }
  // As the program does before the page's first request.
  if (auto ready = lib::app_setup(page.app); !ready) {
    std::fprintf(stderr, "%s\n", lib::setup_failure_text(ready.error()).c_str());
    return 1;
  }

  // Wait for the stop signal without a handler running inside the server.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testing_support::HttpServer server(
      [&page](const HttpRequest& request) { return page.handle(request); });
  std::printf("%s\n", server.url("/").c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
