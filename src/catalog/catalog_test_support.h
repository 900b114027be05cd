// Test scaffolding for the catalogue client: the library fixture of the
// manager's tests (data folder, library, game folder) with a catalogue
// service on 127.0.0.1 that serves /api/catalog, /api/app and zips made by
// the test.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"
#include "listing/catalog_cache.h"
#include "listing/catalog_records.h"
#include "listing/digest.h"
#include "manager/library_test_support.h"

namespace catalog::test {

namespace fs = std::filesystem;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

// SHA-256 of bytes, through a scratch file.
inline std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  testing_support::write_file(scratch, bytes);
  return catalog::hash_file(scratch, DigestAlgorithm::Sha256).value();
}

class CatalogTest : public manager::test::LibraryTest {
 protected:
  // Answers by path; anything else is 404. Shared with the server's threads.
  struct Routes {
    std::mutex lock;
    std::map<std::string, HttpResponse> by_path;
  };
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  std::unique_ptr<HttpServer> server;

  void SetUp() override {
    LibraryTest::SetUp();
    catalog::reset_catalog_cache();
    start(HttpServer::Scheme::kHttp);
  }

  void start(HttpServer::Scheme scheme) {
    server = std::make_unique<HttpServer>(
        [routes = routes](const HttpRequest& r) {
          std::lock_guard guard(routes->lock);
          auto found = routes->by_path.find(r.path);
          return found == routes->by_path.end() ? HttpResponse::status_only(404) : found->second;
        },
        scheme);
    set_catalog_url(server->url());
  }

  void set_catalog_url(const std::string& url) {
    auto s = manager::get_settings(app);
    ASSERT_TRUE(s) << s.error();
    s->catalogUrl = url;
    ASSERT_TRUE(manager::save_settings(app, *s));
  }

  void serve(const std::string& path, HttpResponse response) {
    std::lock_guard guard(routes->lock);
    routes->by_path[path] = std::move(response);
  }

  void serve_catalog(const std::vector<CatalogMod>& mods) {
    serve("/api/catalog", HttpResponse::json(R"({"mods":)" + write_catalog_mods(mods) + "}"));
  }

  // A catalogue entry whose zip (holding `files`) is served at /files/<id>.zip.
  CatalogMod offer(const std::string& id, const std::vector<std::string>& files,
                   const std::string& version = "2.0") {
    std::vector<zip::testing::WriterEntry> content;
    for (const std::string& f : files)
      content.push_back({.name = f, .data = version + " of " + f, .method = 8});
    return offer_zip(id, zip::testing::build_zip(content), version);
  }
  // The same for a zip made by the test (its digest is published as it is).
  CatalogMod offer_zip(const std::string& id, const std::string& zip,
                       const std::string& version = "2.0") {
    serve("/files/" + id + ".zip", HttpResponse::text(zip, "application/zip"));
    return {id,          "Catalog " + id,
            version,     "notes",
            id + ".zip", sha256_of(zip, tmp / "scratch"),
            zip.size(),  server->url("/files/" + id + ".zip"),
            "2026-01-01"};
  }

  // Requests for `path` made so far.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const HttpRequest& r : server->requests()) n += r.path == path;
    return n;
  }

  // The files of the download folder.
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "cache", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace catalog::test
