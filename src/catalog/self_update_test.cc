// The application's own updates: version comparison, the check's answers and
// the downloads, against a catalogue service on 127.0.0.1.
#include "catalog/self_update.h"

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"

namespace catalog::test {
namespace {

// Checks the split on its own, apart from any comparison, so a wrong order in the next test can be
// told from a wrong split.
TEST(Versions, Parts) {
  using Parts = std::vector<std::uint64_t>;
  // The last two rows sit on either side of the u64 limit: 18446744073709551615 is the largest
  // value and is kept, while 99999999999999999999 is above it and is dropped, leaving only the 1
  // behind the dot. In "007.1." the leading zeros vanish in the number and the empty piece after
  // the last dot gives no entry.
  const std::pair<std::string, Parts> cases[] = {
      {"0.1.3", {0, 1, 3}},
      {"0.1.3-beta", {0, 1, 3}},
      {"0..1.4", {0, 1, 4}},
      {".9", {9}},
      {"007.1.", {7, 1}},
      {"v1.2", {}},
      {"", {}},
      {"1.2 3", {1, 2}},
      {"99999999999999999999.1", {1}},
      {"18446744073709551615", {18446744073709551615u}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version_parts(text), want) << text;
}

// Every row is compared with the fixed text "0.1.3", so the table doesn't depend on the version
// being built.
TEST(Versions, NewerThanThisBuild) {
  const std::pair<std::string, bool> cases[] = {
      {"0.1.3", false}, {"0.1.3.0", false}, {"0.1.3-beta", false},
      {"0.1", false},   {"0.0.9", false},   {"0.1.2", false},
      {"", false},      {"0.1.3.1", true},  {"0.1.4", true},
      {"0.1.10", true}, {"0.2", true},      {"1", true},
      {"0..1.4", true}, {".9", true},       {"99999999999999999999.1", true},
      {"v0.1.2", true}, {"beta", true},
  };
  for (const auto& [latest, newer] : cases)
    EXPECT_EQ(is_newer_version(latest, "0.1.3"), newer) << latest;
}

using SelfUpdate = CatalogTest;

// Runs the check against one served release after another and compares the whole answer as written
// JSON, so the field order and the nulls are tested along with the values.
TEST_F(SelfUpdate, CheckAnswers) {
  const std::string artifact =
      R"({"filename":"Setup.exe","sha256":"ab","sizeBytes":1,"downloadUrl":"https://x/s"})";
  const std::string portable =
      R"({"filename":"p.zip","sha256":"ab","sizeBytes":1,"downloadUrl":"https://x/p"})";
  // An empty changelog becomes null but a single blank is kept as sent. The last row sends the
  // release as an array instead of an object, its values told apart by position alone.
  const std::pair<std::string, std::string> cases[] = {
      {" null ",
       R"({"currentVersion":"0.1.3","latestVersion":null,"updateAvailable":false,"changelog":null,)"
       R"("installerUrl":null,"installerFilename":null,"portableUrl":null})"},
      {R"({"version":"","changelog":""})",
       R"({"currentVersion":"0.1.3","latestVersion":"","updateAvailable":false,"changelog":null,)"
       R"("installerUrl":null,"installerFilename":null,"portableUrl":null})"},
      {R"({"version":"0.2.0","changelog":" ","installer":)" + artifact + R"(,"portable":)" +
           portable + "}",
       R"({"currentVersion":"0.1.3","latestVersion":"0.2.0","updateAvailable":true,"changelog":" ",)"
       R"("installerUrl":"https://x/s","installerFilename":"Setup.exe","portableUrl":"https://x/p"})"},
      {R"(["0.1.3","Notes",null,null,)" + portable + "]",
       R"({"currentVersion":"0.1.3","latestVersion":"0.1.3","updateAvailable":false,"changelog":"Notes",)"
       R"("installerUrl":null,"installerFilename":null,"portableUrl":"https://x/p"})"},
  };
  for (const auto& [body, want] : cases) {
    // The same path is served anew for each row, so each check has to fetch again to see its own
    // release.
    serve("/api/app", HttpResponse::json(body));
    auto got = check_app_update(app);
    ASSERT_TRUE(got) << body << "\n" << got.error();
    EXPECT_EQ(json::write(*got, json::Style::Compact), want);
  }
  // Looks at the last request the server saw, which is the one made for the last row.
  EXPECT_EQ(server->requests().back().header("Accept"), "application/json");

  serve("/api/app", HttpResponse::json("nope"));
  // "nope" starts like null and fails at its second letter, hence the complaint about an
  // identifier. Only the beginning of the text is compared, which leaves the position out of the
  // test.
  EXPECT_TRUE(check_app_update(app).error().starts_with("Invalid catalog JSON: expected ident"));
  serve("/api/app", HttpResponse::status_only(404));
  EXPECT_EQ(check_app_update(app).error(),
            "Catalog request failed: " + server->url("/api/app") + ": status code 404");
  // The settings keep "/ " (a blank one they would bring back to the
  // default address); trimmed here it is nothing.
  set_catalog_url("/ /");
  EXPECT_EQ(check_app_update(app).error(), "Catalog URL is not configured.");
}

// Goes through the choice of file, the digest check and the saved name for both update kinds. The
// kind is passed in, so both ways run on whatever system the test is built for.
TEST_F(SelfUpdate, Installs) {
  // The two bodies differ so that the content of a saved file tells which of the two was fetched.
  serve("/files/setup.exe", HttpResponse::text("installer", "application/zip"));
  serve("/files/portable.zip", HttpResponse::text("portable", "application/zip"));
  // Builds a release entry whose digest is computed from the given body, so it matches what the
  // server sends as long as body and file belong together. The stated size of 1 is smaller than
  // either body, and the installs below succeed all the same.
  auto artifact = [&](std::string filename, std::string file, std::string body) {
    return R"({"filename":")" + filename + R"(","sha256":")" + sha256_of(body, tmp / "scratch") +
           R"(","sizeBytes":1,"downloadUrl":")" + server->url("/files/" + file) + R"("})";
  };
  const std::string installer = artifact("Setup 0.2.exe", "setup.exe", "installer");
  // This file name must not turn up on disk: the portable build is saved under
  // kPortableDownloadName.
  const std::string portable = artifact("ignored.zip", "portable.zip", "portable");
  std::string bad_portable = portable;
  // The searched text is 9 characters long, so this is the first character of the digest. An x is
  // no hex digit, so the result can't equal a real digest.
  bad_portable.replace(bad_portable.find("sha256\":\"") + 9, 1, "x");
  std::string upper_portable = portable;
  // Upper-cases only the characters between the digest's quotes; the keys and the address have to
  // stay as they are.
  for (std::size_t i = upper_portable.find("sha256\":\"") + 9;
       i < upper_portable.find("\",\"sizeBytes"); ++i)
    upper_portable[i] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(upper_portable[i])));

  // One release, the kind of update asked for and the outcome expected.
  struct Case {
    const char* what;
    std::string release;
    UpdateKind kind;
    std::string want;  // the saved file's name after "<seconds>-", or the error text
    bool ok;
  };
  // The upper-case row tests two things at once: digests compare without regard to case, and
  // kInstallerFirst falls back to the portable build when the release has no installer.
  const Case cases[] = {
      {"nothing published", "null", UpdateKind::kPortableOnly,
       "No installer or portable build is published yet.", false},
      {"no files", R"({"version":"0.2"})", UpdateKind::kInstallerFirst,
       "No installer or portable build is published yet.", false},
      // The button fetches what is published, whatever its version says.
      {"the same version", R"({"version":"0.1.3","portable":)" + portable + "}",
       UpdateKind::kPortableOnly, "QuillMarshModManager-portable.zip", true},
      {"an older version", R"({"version":"0.1.2","portable":)" + portable + "}",
       UpdateKind::kPortableOnly, "QuillMarshModManager-portable.zip", true},
      {"portable build",
       R"({"version":"0.2","installer":)" + installer + R"(,"portable":)" + portable + "}",
       UpdateKind::kPortableOnly, "QuillMarshModManager-portable.zip", true},
      {"upper-case digest", R"({"version":"0.2","portable":)" + upper_portable + "}",
       UpdateKind::kInstallerFirst, "QuillMarshModManager-portable.zip", true},
      {"installer only, here", R"({"version":"0.2","installer":)" + installer + "}",
       UpdateKind::kPortableOnly,
       "No portable build of version 0.2 is published yet; its installer is for Windows.", false},
      {"digest mismatch", R"({"version":"0.2","portable":)" + bad_portable + "}",
       UpdateKind::kPortableOnly,
       "The downloaded file 'QuillMarshModManager-portable.zip' does not match its published "
       "SHA-256 digest.",
       false},
  };
  for (const Case& c : cases) {
    // Clears the files of the case before, so that downloads() shows what this case alone left
    // behind.
    fs::remove_all(data / "cache");
    serve("/api/app", HttpResponse::json(c.release));
    auto got = install_app_update(app, c.kind);
    ASSERT_EQ(got.has_value(), c.ok) << c.what << ": " << (got ? *got : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.want) << c.what;
      // This also covers the digest mismatch, where a file was downloaded first and had to be
      // deleted again.
      EXPECT_TRUE(downloads().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(downloads().size(), 1u) << c.what;
    EXPECT_EQ(*got, (data / "cache" / downloads()[0]).string()) << c.what;
    // The seconds in front of the name depend on the clock, so only the end is compared.
    EXPECT_TRUE(downloads()[0].ends_with("-" + c.want)) << c.what;
    EXPECT_EQ(testing_support::read_file(*got), "portable") << c.what;
  }
  // Two of the cases published an installer, yet kPortableOnly must not even request it.
  EXPECT_EQ(requests_for("/files/setup.exe"), 0u);

  // The Windows way: the installer is fetched, checked and started (here it
  // is no program, so starting it fails and the file stays).
  serve("/api/app", HttpResponse::json(R"({"version":"0.2","installer":)" + installer +
                                       R"(,"portable":)" + portable + "}"));
  fs::remove_all(data / "cache");
  auto started = install_app_update(app, UpdateKind::kInstallerFirst);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to start installer: ")) << started.error();
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_TRUE(downloads()[0].ends_with("-Setup 0.2.exe"));
  // Five cases fetched the portable build: the same version, the older version, the portable
  // build, the upper-case digest and the digest mismatch. The installer run just above added none.
  EXPECT_EQ(requests_for("/files/portable.zip"), 5u);  // only by the portable cases above

  // An installer name that is no plain file name is refused before the download.
  serve("/api/app", HttpResponse::json(R"({"version":"0.2","installer":)" +
                                       artifact("../x.exe", "setup.exe", "installer") + "}"));
  EXPECT_EQ(install_app_update(app, UpdateKind::kInstallerFirst).error(),
            "'../x.exe' is not a plain file name.");
  // The one request is from the run that tried to start the installer.
  EXPECT_EQ(requests_for("/files/setup.exe"), 1u);
}

}  // namespace
}  // namespace catalog::test
