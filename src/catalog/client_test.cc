// The catalogue client against a catalogue service on 127.0.0.1: the base
// address, fetching and caching, downloads, and the update check.
#include "catalog/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "catalog/catalog_test_support.h"
#include "catalog/installs.h"
#include "catalog/self_update.h"
#include "catalog/updates.h"
#include "http/http.h"
#include "listing/catalog_annotation.h"
#include "manager/library.h"
#include "platform/platform.h"

namespace catalog::test {
namespace {

TEST(CatalogUrl, Trimming) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://x.example", "https://x.example"},
      {" \thttps://x.example///\n ", "https://x.example"},
      {"\u00a0https://x.example/api/\u3000", "https://x.example/api"},
      {"https://x.example/ /", "https://x.example/ "},
      {"/ /", "/ "},
      {" / ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_catalog_url(in), want) << in;
}

using CatalogClient = CatalogTest;

TEST_F(CatalogClient, BaseAddressFromTheSetting) {
  // White space and trailing slashes go; the path then has one slash.
  set_catalog_url("  " + server->url() + "//  ");
  serve_catalog({});
  ASSERT_TRUE(fetch_catalog(app));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/catalog");
  EXPECT_EQ(requests[0].header("User-Agent"), "QuillMarsh-Mod-Manager/0.1.3");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The two set here go in this order.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "user-agent" || lower == "accept") names.push_back(lower);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"user-agent", "accept"}));

  // Nothing but slashes and spaces: the settings hand on "/ " (once: they
  // store it so, and read a blank default address next time), which is
  // nothing here.
  set_catalog_url("/ /");
  EXPECT_EQ(list_catalog_mods(app).error(), "Catalog URL is not configured.");
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CatalogClient, EachFetchReplacesTheCache) {
  CatalogMod a = offer("a", {"a.dll"});
  serve_catalog({a});
  auto first = list_catalog_mods(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::vector<CatalogMod>{a});
  EXPECT_EQ(cached_catalog()->mods, std::vector<CatalogMod>{a});

  serve_catalog({});
  ASSERT_TRUE(list_catalog_mods(app));
  EXPECT_EQ(requests_for("/api/catalog"), 2u);
  ASSERT_TRUE(cached_catalog());
  EXPECT_TRUE(cached_catalog()->mods.empty());  // still a catalogue, without mods
}

TEST_F(CatalogClient, FailedFetchesLeaveTheCacheAsItWas) {
  put_zip("a.zip", manager::test::entries({"a.dll"}));
  CatalogMod a = offer("a", {"a.dll"});
  serve_catalog({a});
  ASSERT_TRUE(fetch_catalog(app));
  const std::string url = server->url("/api/catalog");

  HttpResponse cut = HttpResponse::json(R"({"mods":[]})");
  cut.cut_body_after = 3;
  const std::pair<HttpResponse, std::string> cases[] = {
      {HttpResponse::status_only(404), "Catalog request failed: " + url + ": status code 404"},
      {HttpResponse::status_only(500), "Catalog request failed: " + url + ": status code 500"},
      {HttpResponse::json(R"({"mods":[]} [])"),
       "Invalid catalog JSON: trailing characters at line 1 column 13"},
      {HttpResponse::json(""),
       "Invalid catalog JSON: EOF while parsing a value at line 1 column 0"},
      {HttpResponse::json(R"({"mods":[{"id":"a"}]})"),
       "Invalid catalog JSON: missing field `name` at line 1 column 19"},
      {HttpResponse::json(std::string((10u << 20) + 1, ' ')), "Catalog response read failed: "},
      {cut, "Catalog response read failed: "},
  };
  for (const auto& [response, want] : cases) {
    serve("/api/catalog", response);
    auto got = list_catalog_mods(app);
    ASSERT_FALSE(got) << want;
    EXPECT_TRUE(got.error().starts_with(want)) << got.error();
    EXPECT_EQ(cached_catalog()->mods, std::vector<CatalogMod>{a}) << want;
  }
  // The earlier catalogue still annotates the listing.
  auto mods = manager::list_mods(app);
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ((*mods)[0].catalogId, "a");
}

TEST_F(CatalogClient, DownloadNamesAreCheckedBeforeAnything) {
  const std::string names[] = {
      "", ".", "..", "a/b", "a\\b", "C:x", "a\tb", std::string("a\0b", 3), "a\x7f"};
  for (const std::string& name : names) {
    auto got = download_to_cache(app, server->url("/files/a.zip"), name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "'" + name + "' is not a plain file name.");
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(fs::exists(data / "cache"));
}

TEST_F(CatalogClient, Downloads) {
  serve("/files/a.zip", HttpResponse::text("zip bytes", "application/zip"));
  auto saved = download_to_cache(app, server->url("/files/a.zip"), "Cool Mod.zip");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->parent_path(), data / "cache");
  std::string name = saved->filename().string();
  ASSERT_TRUE(name.ends_with("-Cool Mod.zip")) << name;
  long long seconds = std::stoll(name);
  EXPECT_NEAR(static_cast<double>(seconds),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              5);
  EXPECT_EQ(testing_support::read_file(*saved), "zip bytes");
  EXPECT_EQ(server->requests().back().header("User-Agent"), "QuillMarsh-Mod-Manager/0.1.3");
  EXPECT_FALSE(server->requests().back().header("Accept"));

  // A refused download leaves no file; a broken one leaves what came.
  fs::remove_all(data / "cache");
  auto missing = download_to_cache(app, server->url("/files/none.zip"), "none.zip");
  EXPECT_EQ(missing.error(),
            "Download failed: " + server->url("/files/none.zip") + ": status code 404");
  EXPECT_TRUE(fs::is_directory(data / "cache"));
  EXPECT_TRUE(downloads().empty());

  // A download that breaks off, or crawls below the speed floor, leaves no
  // partial file behind to fill the disk.
  HttpResponse cut = HttpResponse::text(std::string(100000, 'z'), "application/zip");
  cut.cut_body_after = 1000;
  serve("/files/cut.zip", cut);
  const std::string cut_url = server->url("/files/cut.zip");
  auto broken = download_to_cache(app, cut_url, "cut.zip");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to save download: " + cut_url + ": "))
      << broken.error();
  EXPECT_TRUE(downloads().empty());

  struct DefaultLimitsAtEnd {
    ~DefaultLimitsAtEnd() { http::set_limits_for_testing(http::Limits{}); }
  } default_limits_at_end;
  http::set_limits_for_testing({.text_answer = std::chrono::milliseconds(60'000),
                                .slow_window = std::chrono::milliseconds(500),
                                .slow_floor_bytes_per_second = 1024});
  HttpResponse drip = HttpResponse::text(std::string(100000, 'z'), "application/zip");
  drip.drip_every = std::chrono::milliseconds(10);
  serve("/files/drip.zip", drip);
  const std::string drip_url = server->url("/files/drip.zip");
  auto crawled = download_to_cache(app, drip_url, "drip.zip");
  ASSERT_FALSE(crawled);
  // Usually the floor cuts the body; on a loaded machine its short window
  // may run out before the headers have come, which the request's text names.
  const std::string too_slow = drip_url + ": slower than 1 KiB/s over 0.5 seconds";
  EXPECT_TRUE(crawled.error() == "Failed to save download: " + too_slow ||
              crawled.error() == "Download failed: " + too_slow)
      << crawled.error();
  EXPECT_TRUE(downloads().empty());
}

TEST_F(CatalogClient, SlowServicesEndEveryCommandInTime) {
  struct DefaultLimitsAtEnd {
    ~DefaultLimitsAtEnd() { http::set_limits_for_testing(http::Limits{}); }
  } default_limits_at_end;
  http::set_limits_for_testing({.text_answer = std::chrono::milliseconds(500),
                                .slow_window = std::chrono::milliseconds(500),
                                .slow_floor_bytes_per_second = 1024});
  // Still sending: the headers at once, then one byte every 0.1 s, far too
  // slow for a whole answer (it would take 100 s).
  HttpResponse drip = HttpResponse::json(std::string(1000, ' ') + "{}");
  drip.drip_every = std::chrono::milliseconds(100);
  serve("/api/catalog", drip);
  serve("/api/app", drip);
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string url;
  } cases[] = {
      {"list_catalog_mods", [&] { return list_catalog_mods(app).error(); },
       server->url("/api/catalog")},
      {"check_catalog_updates", [&] { return check_catalog_updates(app).error(); },
       server->url("/api/catalog")},
      {"check_app_update", [&] { return check_app_update(app).error(); }, server->url("/api/app")},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    const std::string error = c.run();
    // Usually the limit cuts the body; on a loaded machine it may run out
    // before the headers have come, which the request's text names instead.
    const std::string cut = c.url + ": no complete answer within 0.5 seconds";
    EXPECT_TRUE(error == "Catalog response read failed: " + cut ||
                error == "Catalog request failed: " + cut)
        << c.what << ": " << error;
    // Cut off by the limit, far sooner than the answer's 100 s however busy
    // the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.what;
  }
}

// The size a catalogue entry states is only a hint: a download whose digest
// matches is taken whatever its size, and only an endless one is stopped,
// at the cap for downloads of unknown size or past a larger stated size,
// never past 4 GiB; nothing is left.
TEST(CatalogDownloadCap, StatedSizesRaiseTheCapUpToItsLimit) {
  http::set_limits_for_testing({.max_download_bytes = 65536});
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 65536},
      {1, 65536},
      {65537, 65537},
      {kMaxCatalogDownload, kMaxCatalogDownload},
      {std::uint64_t{1} << 62, kMaxCatalogDownload},
  };
  for (const auto& [stated, cap] : cases) EXPECT_EQ(catalog_download_cap(stated), cap) << stated;
  http::set_limits_for_testing(http::Limits{});
  EXPECT_EQ(catalog_download_cap(1), std::uint64_t{512} << 20);
}

TEST_F(CatalogClient, DownloadsStopOnlyWhenEndless) {
  http::set_limits_for_testing({.max_download_bytes = 65536});
  // A zip larger than its stated size installs.
  CatalogMod small = offer("small-size", {"A.dll"});
  small.sizeBytes = 1;
  HttpResponse endless;
  endless.endless_body = true;
  const std::string url = server->url("/files/endless.zip");
  CatalogMod entry = offer("endless", {"A.dll"});
  entry.sizeBytes = 4096;
  CatalogMod huge = entry;
  huge.id = "endless-huge";
  huge.sizeBytes = 100000;
  serve("/files/endless.zip", endless);
  serve_catalog({small, entry, huge});
  auto installed = install_from_catalog(app, "small-size");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->zipFile, "small-size.zip");
  fs::remove_all(data / "cache");

  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::uint64_t limit;
  } cases[] = {
      {"catalogue mod stating 4096 bytes",
       [&] { return install_from_catalog(app, "endless").error(); }, 65536},
      {"catalogue mod stating more than the cap",
       [&] { return install_from_catalog(app, "endless-huge").error(); }, 100000},
      {"size not given", [&] { return download_to_cache(app, url, "endless.zip").error(); }, 65536},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), "Failed to save download: " + url + ": the download is larger than " +
                           std::to_string(c.limit) + " bytes")
        << c.what;
    EXPECT_TRUE(downloads().empty()) << c.what;
  }
  EXPECT_EQ(tree(library), (std::vector<std::string>{"small-size.zip"}));
  http::set_limits_for_testing(http::Limits{});
}

TEST_F(CatalogClient, DownloadsOfOneNameWithinOneSecondShareTheFile) {
  serve("/files/long.zip", HttpResponse::text(std::string(5000, 'L'), "application/zip"));
  serve("/files/short.zip", HttpResponse::text("S", "application/zip"));
  Result<fs::path> first = std::unexpected(std::string("not run"));
  Result<fs::path> second = first;
  // A second may end between the two; then try again. A failed download
  // ends the tries.
  const bool shared = testing_support::poll_until([&] {
    fs::remove_all(data / "cache");
    first = download_to_cache(app, server->url("/files/long.zip"), "same.zip");
    second = download_to_cache(app, server->url("/files/short.zip"), "same.zip");
    return !first || !second || *first == *second;
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(shared) << "the two downloads never began within one second";
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_EQ(testing_support::read_file(*second), "S");  // emptied, then written
}

TEST_F(CatalogClient, DownloadFileSystemFailuresAreTheErrorsOwnText) {
  serve("/files/a.zip", HttpResponse::text("zip bytes", "application/zip"));
  // The download folder cannot be made: a file stands in its place. No
  // request is sent.
  testing_support::write_file(data / "cache", "not a folder");
  auto no_folder = download_to_cache(app, server->url("/files/a.zip"), "a.zip");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(server->requests().empty());

  // The file cannot be made: a folder stands under every name this download
  // could get in the next seconds. The request is made, no prefix is added.
  fs::remove(data / "cache");
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (long long s = now; s < now + 5; ++s)
    fs::create_directories(data / "cache" / (std::to_string(s) + "-a.zip"));
  auto no_file = download_to_cache(app, server->url("/files/a.zip"), "a.zip");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "Is a directory (os error 21)");
  EXPECT_EQ(requests_for("/files/a.zip"), 1u);
}

TEST_F(CatalogClient, VerifiedDownloads) {
  serve("/files/a.zip", HttpResponse::text("abc", "application/zip"));
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, bool> cases[] = {
      {digest, true}, {upper, true}, {" " + digest, false}, {digest + "\n", false}, {"", false}};
  for (const auto& [published, good] : cases) {
    fs::remove_all(data / "cache");
    auto got = download_verified(app, server->url("/files/a.zip"), "a.zip", published, "mismatch");
    EXPECT_EQ(got.has_value(), good) << published;
    if (good) {
      EXPECT_EQ(testing_support::read_file(*got), "abc");
    } else {
      EXPECT_EQ(got.error(), "mismatch");
      EXPECT_TRUE(downloads().empty()) << "a file that failed its check is deleted";
    }
  }
}

// A download that cannot be hashed (its file went before the check) is
// answered naming the path it would have taken, not its temporary name, and
// leaves nothing. The file is taken away while the last byte is held back.
TEST_F(CatalogClient, ADownloadThatCannotBeHashedIsNamedByItsOwnPath) {
  std::string partial;  // the temporary name the download was written under
  HttpResponse held = HttpResponse::text("abc", "application/zip");
  held.before_last_byte = [&] {
    const bool seen = testing_support::poll_until(
        [&] {
          for (const std::string& name : downloads())
            if (name.find(platform::kTempFileMark) != std::string::npos) partial = name;
          return !partial.empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    if (seen) fs::remove(data / "cache" / partial);
  };
  serve("/files/a.zip", held);
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto got = download_verified(app, server->url("/files/a.zip"), "a.zip", digest, "mismatch");
  ASSERT_FALSE(partial.empty()) << "the download's temporary file was never seen";
  ASSERT_FALSE(got);
  const std::string own = partial.substr(0, partial.find(platform::kTempFileMark));
  EXPECT_TRUE(own.ends_with("-a.zip")) << own;
  EXPECT_EQ(got.error(), "Failed to hash '" + (data / "cache" / own).string() +
                             "': No such file or directory (os error 2)");
  EXPECT_TRUE(downloads().empty());
}

TEST_F(CatalogClient, UpdateCheckSummaries) {
  CatalogMod a = offer("a", {"a.dll"});
  CatalogMod b = offer("b", {"b.dll"});
  CatalogMod c = offer("c", {"c.dll"});
  struct Case {
    std::vector<std::string> library;  // zips holding other bytes than the catalogue's
    std::vector<CatalogMod> catalog;
    CatalogUpdateSummary want;
  };
  const Case cases[] = {
      {{}, {a, b}, {0, 0, "No catalog updates. 2 mod(s) listed."}},
      {{"x.zip"}, {}, {1, 0, "No catalog updates. 0 mod(s) listed."}},
      {{"a.zip", "b.zip", "c.zip", "x.zip"}, {a, b, c}, {4, 3, "3 catalog update(s) available."}},
      {{"a.zip", "x.zip"}, {a, b}, {2, 1, "1 catalog update(s) available."}},
  };
  for (const Case& test : cases) {
    fs::remove_all(library);
    fs::create_directories(library);
    for (const std::string& zip : test.library) put_zip(zip, manager::test::entries({"other.dll"}));
    serve_catalog(test.catalog);
    auto got = check_catalog_updates(app);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, test.want);
  }
  // The answer as the page receives it.
  EXPECT_EQ(json::write(CatalogUpdateSummary{2, 1, "m"}, json::Style::Compact),
            R"({"checked":2,"updates":1,"message":"m"})");

  // An identical zip is no update.
  fs::remove_all(library);
  fs::create_directories(library);
  fs::copy_file(tmp / "scratch", library / "Anything.zip");  // the last zip offered: c's
  serve_catalog({a, c});
  EXPECT_EQ(check_catalog_updates(app)->updates, 0u);

  // A listing that fails answers its text; the catalogue just fetched stays.
  testing_support::write_file(data / "nexus_links.json", "{broken");
  serve_catalog({a});
  auto unlisted = check_catalog_updates(app);
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().starts_with("Invalid nexus_links.json: ")) << unlisted.error();
  EXPECT_EQ(cached_catalog()->mods, std::vector<CatalogMod>{a});
  fs::remove(data / "nexus_links.json");

  serve("/api/catalog", HttpResponse::status_only(503));
  EXPECT_TRUE(check_catalog_updates(app).error().starts_with("Catalog request failed: "));
  EXPECT_EQ(cached_catalog()->mods, std::vector<CatalogMod>{a});
}

TEST_F(CatalogClient, OverHttps) {
  testing_support::test_ca();  // trusted through QMM_CA_FILE
  start(HttpServer::Scheme::kHttps);
  ASSERT_TRUE(server->url().starts_with("https://"));
  CatalogMod a = offer("a", {"a.dll"});
  serve_catalog({a});
  auto got = list_catalog_mods(app);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<CatalogMod>{a});
  auto saved = download_verified(app, a.downloadUrl, "a.zip", a.sha256, "mismatch");
  ASSERT_TRUE(saved) << saved.error();
}

}  // namespace
}  // namespace catalog::test
