// The builds page scrape, the version rules and the loader status.
#include "bepinex/bepinex_status.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bepinex/test_fixture.h"
#include "http/http.h"

namespace {

using bepinex::testing::LoaderTest;
using testing_support::HttpRequest;
using testing_support::HttpResponse;

// Strips each text, then reads the build number from the stripped form. The first row goes
// "6.0.0-be.754+abc" to "6.0.0-be.754" to 754; the third shows that no-break and em spaces are
// trimmed too, that "-BE." matches, and that the leading zero of "0754" is dropped.
TEST(VersionRules, StripBuildMetadataAndParseBuildNumber) {
  struct Case {
    std::string text;
    std::string stripped;
    // No value means no usable number: 4294967295 is the largest u32 and still parses, while
    // 4294967296 does not fit and gives none rather than wrapping to 0.
    std::optional<std::uint32_t> build;
  } cases[] = {
      {"6.0.0-be.754+abc", "6.0.0-be.754", 754},
      {" 6.0.0-be.754+abc+def\n", "6.0.0-be.754", 754},
      {"\u00a06.0.0-BE.0754\u2003", "6.0.0-BE.0754", 754},
      {"6.0.0-be.x12", "6.0.0-be.x12", std::nullopt},
      {"6.0.0", "6.0.0", std::nullopt},
      {"6.0.0-be.", "6.0.0-be.", std::nullopt},
      {"1-be.4294967295", "1-be.4294967295", 4294967295u},
      {"1-be.4294967296", "1-be.4294967296", std::nullopt},
      {"1-be.12-be.13", "1-be.12-be.13", 12},
      {"+meta", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bepinex::strip_build_metadata(c.text), c.stripped) << c.text;
    // Parses the expected stripped text, not the result of the call above, so a stripping mistake
    // shows up in one check only.
    EXPECT_EQ(bepinex::parse_build_number(c.stripped), c.build) << c.text;
  }
}

// Each row is a small page with the one build it must yield, or the one error. In the first row
// the link's "%2B" is read as "+", so the version ends before it and becomes 6.0.0-be.754; the
// higher build 999 further down is ignored because page order decides, not the number.
TEST(BuildsPage, TakesTheFirstCandidateInPageOrder) {
  const std::string base = "https://b.example/projects/bepinex_be";
  const std::string marker = "BepInEx-Unity.IL2CPP-win-x64-";
  // Builds a link the scraper accepts: a double-quoted address under the path of `base`. The rows
  // with a single-quoted, unterminated or other-folder address are written out by hand because
  // they must not match.
  auto href = [](std::string rest) {
    return "<a href=\"/projects/bepinex_be/" + rest + "\">x</a>";
  };
  struct Case {
    std::string name;
    std::string page;
    std::string version;  // empty: an error is expected
    std::uint32_t build;
    // The part of the link after the builds folder, exactly as the page has it. Escapes stay in it
    // even where the version was decoded, so "%2B" and "%2b" must survive into the download
    // address.
    std::string url_rest;
    std::string error;
  } cases[] = {
      {"first of two",
       href("1/" + marker + "6.0.0-be.754%2Babc.zip") + href("2/" + marker + "6.0.0-be.999.zip"),
       "6.0.0-be.754", 754, "1/" + marker + "6.0.0-be.754%2Babc.zip", ""},
      {"lower-case escape", href("1/" + marker + "6.0.0-be.755%2babc.zip"), "6.0.0-be.755", 755,
       "1/" + marker + "6.0.0-be.755%2babc.zip", ""},
      {"other escapes stay", href("1/" + marker + "6.0.0-be.756%20x.zip"), "6.0.0-be.756%20x", 756,
       "1/" + marker + "6.0.0-be.756%20x.zip", ""},
      {"no slash in the link", href(marker + "6.0.0-be.7.zip"), "6.0.0-be.7", 7,
       marker + "6.0.0-be.7.zip", ""},
      {"not .zip, upper-case .ZIP and no marker are passed over",
       href("1/" + marker + "6.0.0-be.1.tar") + href("1/" + marker + "6.0.0-be.2.ZIP") +
           href("1/BepInEx-Unity.Mono-win-x64-6.0.0-be.3.zip") +
           href("1/" + marker + "6.0.0-be.4.zip"),
       "6.0.0-be.4", 4, "1/" + marker + "6.0.0-be.4.zip", ""},
      {"marker repeated, .zip repeated", href("1/" + marker + marker + "6.0.0-be.8.zip.zip"),
       "6.0.0-be.8", 8, "1/" + marker + marker + "6.0.0-be.8.zip.zip", ""},
      {"no build number stops the walk",
       href("1/" + marker + "6.0.0%2Bx.zip") + href("1/" + marker + "6.0.0-be.9.zip"), "", 0, "",
       "Could not parse build number from " + marker + "6.0.0+x.zip"},
      {"no candidate at all",
       href("1/readme.txt") + "<a href='/projects/bepinex_be/1/" + marker + "1-be.1.zip'>", "", 0,
       "", "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
      {"other folders do not count", "<a href=\"/projects/other/1/" + marker + "6.0.0-be.1.zip\">",
       "", 0, "", "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
      {"unterminated link", "<a href=\"/projects/bepinex_be/1/" + marker + "6.0.0-be.1.zip", "", 0,
       "", "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
      {"empty page", "", "", 0, "",
       "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
  };
  for (const auto& c : cases) {
    auto latest = bepinex::parse_builds_page(c.page, base);
    // Error rows leave `version` empty and are finished here, since a failed result has no build
    // for the checks below to read.
    if (c.version.empty()) {
      ASSERT_FALSE(latest) << c.name;
      EXPECT_EQ(latest.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(latest) << c.name << ": " << latest.error();
    EXPECT_EQ(latest->version, c.version) << c.name;
    EXPECT_EQ(latest->build, c.build) << c.name;
    EXPECT_EQ(latest->url, base + "/" + c.url_rest) << c.name;
    EXPECT_EQ(latest->commit, "") << c.name;
  }
}

using FetchLatest = LoaderTest;

// No handler is set, so the fixture's own page answers, and that page lists build 754.
TEST_F(FetchLatest, AsksTheBuildsPageWithTheFixedUserAgentOnly) {
  auto latest = bepinex::fetch_latest_bepinex_build();
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->version, "6.0.0-be.754");
  EXPECT_EQ(latest->build, 754u);
  EXPECT_EQ(latest->url, site.url(std::string(bepinex::testing::kArtifactPath)));
  // One request in all: the newest build is worked out from the page's text, and the artifact
  // itself is not fetched.
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "QuillMarsh-Mod-Manager/0.1");
  // A header that was not sent reads as nullopt, so this fails on an Accept header of whatever
  // value.
  EXPECT_EQ(requests[0].header("Accept"), std::nullopt);
}

// The three rows fail at successive stages, and the error tells which: the request itself, reading
// its body, then parsing the page. The body of the second row is 10485761 bytes, one more than 10
// MiB, so it sits just past the limit. Parser errors come through without a prefix.
TEST_F(FetchLatest, FailuresOfThePageRequest) {
  const std::string page_url = site.url(std::string(bepinex::testing::kBuildsPath));
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> answer;
    std::string error;
  } cases[] = {
      {"404", [](const HttpRequest&) { return HttpResponse::status_only(404); },
       "Failed to fetch BepInEx builds page: " + page_url + ": status code 404"},
      {"body over 10 MiB",
       [](const HttpRequest&) { return HttpResponse::html(std::string((10u << 20) + 1, ' ')); },
       "Failed to read builds page: response body is larger than 10 MiB"},
      {"a page without artifacts",
       [](const HttpRequest&) { return HttpResponse::html("<html></html>"); },
       "No Unity.IL2CPP-win-x64 artifact found on the bleeding-edge builds page."},
  };
  for (const auto& c : cases) {
    // The site answers through the fixture's `handler`, so it has to be replaced before the fetch
    // of each row.
    handler = c.answer;
    auto latest = bepinex::fetch_latest_bepinex_build();
    ASSERT_FALSE(latest) << c.name;
    EXPECT_EQ(latest.error(), c.error) << c.name;
  }
}

using Status = LoaderTest;

// Crosses the state of the game folder with a page that answers or fails. An update is offered
// when the newest build is known and either nothing is installed or the local number is lower: 700
// against 754 gives true, 754 and 800 give false. An installed loader with no readable number
// counts as build 0, so it is offered the update as well. The BepInEx folder alone already counts
// as installed.
TEST_F(Status, TableOfLoaderAndNewestBuild) {
  struct Case {
    std::string name;
    // Runs inside the row's loop, after the game folder has been emptied, and puts in place what
    // that row needs.
    std::function<void()> arrange;
    bool page_reachable;
    // Compared as text, so the order of the fields and the explicit nulls are part of what is
    // checked.
    std::string json;  // the whole answer; {url} stands for the artifact address
  } cases[] = {
      {"not installed, unavailable", [] {}, false,
       R"({"installed":false,"localVersion":null,"localBuild":null,"latestVersion":null,"latestBuild":null,"latestDownloadUrl":null,"latestCommit":null,"updateAvailable":false,"message":"BepInEx not installed, and the builds page could not be reached."})"},
      {"not installed, known", [] {}, true,
       R"({"installed":false,"localVersion":null,"localBuild":null,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":true,"message":"BepInEx not installed. Latest Unity IL2CPP win-x64 is 6.0.0-be.754."})"},
      {"installed, unavailable", [this] { put_loader("6.0.0-be.700+aaa"); }, false,
       R"({"installed":true,"localVersion":"6.0.0-be.700","localBuild":700,"latestVersion":null,"latestBuild":null,"latestDownloadUrl":null,"latestCommit":null,"updateAvailable":false,"message":"Installed 6.0.0-be.700. Could not check bleeding-edge builds."})"},
      {"older build", [this] { put_loader("6.0.0-be.700+aaa"); }, true,
       R"({"installed":true,"localVersion":"6.0.0-be.700","localBuild":700,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":true,"message":"Update available: 6.0.0-be.700 → 6.0.0-be.754 (win-x64 IL2CPP)."})"},
      {"same build, other text", [this] { put_loader(" 6.0.0-BE.0754\n"); }, true,
       R"({"installed":true,"localVersion":"6.0.0-BE.0754","localBuild":754,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":false,"message":"BepInEx is up to date (6.0.0-BE.0754)."})"},
      {"newer build", [this] { put_loader("6.0.0-be.800"); }, true,
       R"({"installed":true,"localVersion":"6.0.0-be.800","localBuild":800,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":false,"message":"BepInEx is up to date (6.0.0-be.800)."})"},
      {"no build number", [this] { put_loader("6.0.0"); }, true,
       R"({"installed":true,"localVersion":"6.0.0","localBuild":0,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":true,"message":"Update available: 6.0.0 → 6.0.0-be.754 (win-x64 IL2CPP)."})"},
      {"BepInEx folder without the loader",
       [this] { std::filesystem::create_directories(game / "BepInEx"); }, true,
       R"({"installed":true,"localVersion":"unknown","localBuild":0,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":true,"message":"Update available: unknown → 6.0.0-be.754 (win-x64 IL2CPP)."})"},
      {"loader without a version resource",
       [this] {
         std::filesystem::create_directories(game / "BepInEx" / "core");
         // The text begins with the "MZ" signature but is only 19 bytes long, short of the 64 that
         // the PE reader's header check asks for, so no version comes out of it.
         testing_support::write_file(bepinex::loader_file(game), "MZ not really a DLL");
       },
       true, R"({"installed":true,"localVersion":"unknown","localBuild":0,"latestVersion":"6.0.0-be.754","latestBuild":754,"latestDownloadUrl":"{url}","latestCommit":"","updateAvailable":true,"message":"Update available: unknown → 6.0.0-be.754 (win-x64 IL2CPP)."})"},
  };
  const std::string url = site.url(std::string(bepinex::testing::kArtifactPath));
  for (const auto& c : cases) {
    // All rows share one game folder. Without the reset, a DLL left by an earlier row would give
    // the row that has only a BepInEx folder a version.
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    c.arrange();
    // Set on both branches because the previous row's handler would otherwise stay. An empty
    // function lets the fixture's own page answer; the 500 makes the newest build unavailable.
    handler = c.page_reachable ? std::function<HttpResponse(const HttpRequest&)>()
                               : [](const HttpRequest&) { return HttpResponse::status_only(500); };
    auto status = bepinex::get_bepinex_status(app);
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    std::string expected = c.json;
    // The site's address is known only at run time, so it is filled in here. Rows without a newest
    // build have null there and no placeholder to replace.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(json::write(*status, json::Style::Compact), expected) << c.name;
  }
}

// A page that keeps sending, but too slowly, must not hold up the status: the fetch fails at the
// time limit and the status still succeeds.
TEST_F(Status, ASlowBuildsPageEndsTheCheckInTime) {
  // The limits are shared by the whole process. A destructor puts the defaults back even when an
  // ASSERT leaves the test early, so later tests do not run with half a second.
  struct DefaultLimitsAtEnd {
    ~DefaultLimitsAtEnd() { http::set_limits_for_testing(http::Limits{}); }
  } default_limits_at_end;
  // Must come before the first fetch. At one byte every 0.1 s only about 5 of the page's 1000
  // bytes arrive within the 500 ms.
  http::set_limits_for_testing({.text_answer = std::chrono::milliseconds(500),
                                .slow_window = std::chrono::milliseconds(500),
                                .slow_floor_bytes_per_second = 1024});
  // The headers go out at once, then one byte every 0.1 s: the whole page
  // would take 100 s.
  handler = [](const HttpRequest&) {
    HttpResponse answer = HttpResponse::html(std::string(1000, ' '));
    answer.drip_every = std::chrono::milliseconds(100);
    return answer;
  };
  // Started before the first fetch, so the bound at the end covers both requests.
  auto start = std::chrono::steady_clock::now();
  auto latest = bepinex::fetch_latest_bepinex_build();
  ASSERT_FALSE(latest);
  // Usually the limit cuts the body; on a loaded machine it may run out
  // before the headers have come, which the request's text names instead.
  const std::string cut = site.url(std::string(bepinex::testing::kBuildsPath)) +
                          ": no complete answer within 0.5 seconds";
  EXPECT_TRUE(latest.error() == "Failed to read builds page: " + cut ||
              latest.error() == "Failed to fetch BepInEx builds page: " + cut)
      << latest.error();
  // The status answers without the newest build.
  auto status = bepinex::get_bepinex_status(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->message, "BepInEx not installed, and the builds page could not be reached.");
  // Two requests cut off by the limit, far sooner than the page's 100 s
  // however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A path that is empty or only white space counts as not set. The answer is a success with a
// message, not an error, and all the latest fields stay null because the page is not asked.
TEST_F(Status, ABlankGamePathAsksForItWithoutAnyRequest) {
  for (std::string path : {"", "   ", "\t\n"}) {
    save_game_path(path);
    auto status = bepinex::get_bepinex_status(app);
    ASSERT_TRUE(status);
    EXPECT_EQ(
        json::write(*status, json::Style::Compact),
        R"({"installed":false,"localVersion":null,"localBuild":null,"latestVersion":null,"latestBuild":null,"latestDownloadUrl":null,"latestCommit":null,"updateAvailable":false,"message":"Set the QuillMarsh game path first."})");
  }
  // Checked after the loop, so it covers all three paths at once.
  EXPECT_TRUE(site.requests().empty());
}

// The folder name holds quotes, a dollar sign, backticks and a semicolon, which would change the
// meaning of a command line it was pasted into. The version must still be read from exactly this
// folder.
TEST_F(Status, TheLoaderIsReadWhateverTheFolderIsCalled) {
  game = tmp / "it's \"a\" game; $(touch x) `x`";
  std::filesystem::create_directories(game);
  // The status takes the folder from the saved settings, while the fixture's `game` is what the
  // test itself works with; both have to name the new folder.
  save_game_path(game.string());
  put_loader("6.0.0-be.754+abc");
  auto status = bepinex::get_bepinex_status(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->localVersion, "6.0.0-be.754");
  EXPECT_EQ(status->message, "BepInEx is up to date (6.0.0-be.754).");
}

// Broken settings are the one failure the status reports as an error, in contrast to an
// unreachable page or an unreadable loader.
TEST_F(Status, UnreadableSettingsFailTheCommand) {
  testing_support::write_file(data / "settings.json", "{not json");
  auto status = bepinex::get_bepinex_status(app);
  ASSERT_FALSE(status);
  // Compared with what the settings loader itself says, so the text must pass through unchanged,
  // with no prefix added.
  EXPECT_EQ(status.error(), manager::get_settings(app).error());
  // The settings are loaded before the page is requested, so the failure ends the command with
  // nothing sent.
  EXPECT_TRUE(site.requests().empty());
}

TEST(OpenBuildsPage, OpensTheConfiguredPageInTheBrowser) {
  testing_support::TempDir tmp;
  auto log = tmp / "opened.txt";
  testing_support::write_recorder(tmp / "bin" / "xdg-open", log, "|");
  // Made before the address is set, so gone after it is restored: the tests
  // that follow see the address they set, never the mirror's.
  struct RereadAtEnd {
    ~RereadAtEnd() { services::reread_environment(); }
  } reread_at_end;
  testing_support::ScopedEnv page("QMM_BEPINEX_BUILDS_URL",
                                  "https://mirror.example/projects/bepinex_be/");
  // The configured address is picked up only on a reread, so this has to follow the change of the
  // variable and precede the opening.
  services::reread_environment();
  {
    // The recorder's folder comes first in PATH, so it is found before a real xdg-open; the system
    // folders stay for whatever the recorder needs to run.
    testing_support::ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    ASSERT_TRUE(bepinex::open_bepinex_builds());
  }
  // The opener is not waited for, so the log may not exist yet when the call returns. The expected
  // address has lost the trailing slash of the configured one.
  EXPECT_EQ(testing_support::wait_for_lines(log, 1),
            "https://mirror.example/projects/bepinex_be|\n");

  // This folder is never created, so no opener can be found. Failing to start one is still
  // reported, although a started one is not waited for.
  testing_support::ScopedEnv no_path("PATH", (tmp / "empty").string());
  EXPECT_FALSE(bepinex::open_bepinex_builds());
}

}  // namespace
