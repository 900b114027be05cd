// What the loader manager's tests share: a data folder and settings of their
// own, a game folder, and a local HTTPS builds site (trusted through the
// test authority) serving a builds page and a loader zip made at test time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bepinex/test_pe_writer.h"
#include "common/services.h"
#include "http_server.h"
#include "manager/settings.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace bepinex::testing {

inline constexpr std::string_view kBuildsPath = "/projects/bepinex_be";
inline constexpr std::string_view kArtifactPath =
    "/projects/bepinex_be/artifacts/754/BepInEx-Unity.IL2CPP-win-x64-6.0.0-be.754%2Babc1234.zip";

// A builds page listing an older build after the newest, the way the site
// lists them (newest first), with other links around them.
inline std::string builds_page() {
  return "<html><body>\n"
         "<a "
         "href=\"/projects/bepinex_be/artifacts/754/"
         "BepInEx-Unity.Mono-win-x64-6.0.0-be.754%2Babc1234.zip\">mono</a>\n"
         "<a "
         "href=\"/projects/bepinex_be/artifacts/754/"
         "BepInEx-Unity.IL2CPP-win-x64-6.0.0-be.754%2Babc1234.zip\">il2cpp</a>\n"
         "<a "
         "href=\"/projects/bepinex_be/artifacts/753/"
         "BepInEx-Unity.IL2CPP-win-x64-6.0.0-be.753%2Bdef.zip\">older</a>\n"
         "</body></html>\n";
}

inline zip::testing::WriterEntry file_entry(std::string name, std::string data) {
  return {.name = std::move(name), .data = std::move(data), .method = 8};
}
inline zip::testing::WriterEntry dir_entry(std::string name) {
  return {.name = std::move(name), .data = "", .method = 0};
}

// A loader archive laid out like the real one: the loader with a version
// resource, files at the game folder's root, and the folders the install
// must leave alone.
inline std::vector<zip::testing::WriterEntry> loader_entries(std::string_view version) {
  return {
      dir_entry("BepInEx/"),
      dir_entry("BepInEx/core/"),
      file_entry("BepInEx/core/BepInEx.Unity.IL2CPP.dll", build_pe_with_version(version)),
      file_entry("BepInEx/core/0Harmony.dll", "harmony"),
      dir_entry("BepInEx/plugins/"),
      dir_entry("BepInEx/config/"),
      file_entry("BepInEx/config/BepInEx.cfg", "archive config"),
      file_entry("BepInEx/plugins/bundled.dll", "archive plugin"),
      dir_entry("BepInEx/cache/"),
      file_entry("BepInEx/interop/Assembly-CSharp.dll", "interop"),
      file_entry("winhttp.dll", "doorstop"),
      file_entry("doorstop_config.ini", "[General]"),
      file_entry("dotnet/coreclr.dll", "clr"),
  };
}

// A data folder, settings and a game folder of the test's own, and a builds
// site on 127.0.0.1 named by QMM_BEPINEX_BUILDS_URL. The site answers the
// builds page and the artifact with `page` and `zip` unless `handler` is set.
class LoaderTest : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  std::filesystem::path data = tmp / "data" / "com.varnu.quillmarsh-mod-manager";
  std::filesystem::path game = tmp / "game";

  std::string page = builds_page();
  std::string zip = zip::testing::build_zip(loader_entries("6.0.0-be.754+abc1234"));
  std::function<testing_support::HttpResponse(const testing_support::HttpRequest&)> handler;

  testing_support::HttpServer site{[this](const testing_support::HttpRequest& r) {
                                     if (handler) return handler(r);
                                     if (r.path == kBuildsPath)
                                       return testing_support::HttpResponse::html(page);
                                     if (r.target == kArtifactPath)
                                       return testing_support::HttpResponse::text(
                                           zip, "application/zip");
                                     return testing_support::HttpResponse::status_only(404);
                                   },
                                   testing_support::HttpServer::Scheme::kHttps};
  testing_support::ScopedEnv builds_url{"QMM_BEPINEX_BUILDS_URL",
                                        site.url(std::string(kBuildsPath))};

  void SetUp() override {
    services::reread_environment();
    std::filesystem::create_directories(game);
    save_game_path(game.string());
  }

  void save_game_path(const std::string& path) {
    ASSERT_TRUE(manager::save_settings(app, {path, "https://c.example", "", true}));
  }
  void make_game_exe() { testing_support::write_file(game / "QuillMarsh.exe", "MZ"); }
  void put_loader(std::string_view version) {
    std::filesystem::create_directories(game / "BepInEx" / "core");
    testing_support::write_file(game / "BepInEx" / "core" / "BepInEx.Unity.IL2CPP.dll",
                                build_pe_with_version(version));
  }
  std::size_t page_requests() const {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.path == kBuildsPath;
    return n;
  }
};

}  // namespace bepinex::testing
