/*
 * Checks the choice of the newest file, the date texts and the refresh of a link against a local
 * HTTPS service. The refresh cases share a fixture that writes one zip and keeps its digest, from
 * which the expected FileHash body is built. A test registers an answer under the exact request
 * body, runs the refresh and compares the link or the bodies sent. Answers must be registered
 * before the refresh, and they stay until replaced. A body without an answer is noted as a problem
 * and fails the test at teardown.
 */
#include "nexus/refresh.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/rfc3339.h"
#include "nexus/nexus_test_support.h"

namespace nexus::test {
namespace {

// In the first case "b" has the greatest date, 900, but is optional, so it drops out once a main
// file exists; of the main files "c" with 200 beats "a" with 100. The versions serve only to tell
// the rows apart.
TEST(NexusNewestFile, MainFilesFirstThenDateThenId) {
  struct Case {
    std::string name;
    std::vector<NexusModFile> files;
    std::optional<std::string> want;  // the chosen file's version
  } cases[] = {
      {"only main files compete",
       {{1, "a", 100, "MAIN"}, {2, "b", 900, "optional"}, {3, "c", 200, "Main"}},
       "c"},
      {"without a main file all compete", {{1, "a", 100, "optional"}, {2, "b", 300, "old"}}, "b"},
      {"a padded category is no main file",
       {{1, "a", 100, " main"}, {2, "b", 300, "main "}, {3, "c", 50, "mAiN"}},
       "c"},
      {"equal dates: the greater id",
       {{9, "a", 100, "main"}, {12, "b", 100, "main"}, {10, "c", 100, "main"}},
       "b"},
      {"equal date and id: the later", {{5, "a", 100, "main"}, {5, "b", 100, "main"}}, "b"},
      {"a negative date is older than 0", {{1, "a", -5, "main"}, {2, "b", 0, "main"}}, "b"},
      {"ids compare unsigned",
       {{std::numeric_limits<std::uint64_t>::max(), "a", 7, "main"}, {1, "b", 7, "main"}},
       "a"},
      {"no files", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto newest = newest_nexus_file(c.files);
    EXPECT_EQ(newest ? std::optional(newest->version) : std::nullopt, c.want) << c.name;
  }
}

// Both ends of the range are inclusive, and one second past the last gives an empty text. The -1
// case needs the day rounded down: day -1 plus 23:59:59, where rounding towards zero would leave a
// negative time of day.
TEST(NexusNewestFile, DateTexts) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nexus_date_text(c.seconds), c.want) << c.seconds;
}

class NexusRefresh : public NexusTest {
 protected:
  std::filesystem::path zip;
  std::string md5;

  // The base set-up comes first because it creates the data files and resets the catalogue cache.
  void SetUp() override {
    NexusTest::SetUp();
    zip = put_zip("boats.zip", zip_of({"Boats.dll"}));
    // Taken with the same function the refresh uses, so file_hash_body(md5) equals the body it
    // sends.
    md5 = md5_file(zip).value();
  }

  // The link after a successful refresh, its check time verified and cleared.
  NexusLink refreshed(NexusLink link, const std::optional<NexusModNode>& node = std::nullopt) {
    UtcTime before = utc_now();
    auto ok = refresh_nexus_link(link, zip, node);
    EXPECT_TRUE(ok) << ok.error();
    EXPECT_TRUE(link.lastCheckedAt.ends_with("+00:00")) << link.lastCheckedAt;
    auto at = parse_rfc3339(link.lastCheckedAt);
    // The second of slack lets a time text in whole seconds pass: a check at 10.7 written as 10
    // would otherwise lie before the start.
    EXPECT_TRUE(at && *at >= before - std::chrono::seconds(1) && *at <= utc_now())
        << link.lastCheckedAt;
    // The check time differs on each run; without it whole links can be compared.
    link.lastCheckedAt.clear();
    return link;
  }
};

// The file ids keep their initial values, so a first refresh sets the baseline.
NexusLink new_link(std::uint64_t mod_id = 5) {
  NexusLink link;
  link.nexusModId = mod_id;
  link.nexusName = "Boats";
  link.linkSource = "manual";
  return link;
}

TEST_F(NexusRefresh, TrackedAcknowledgedAndFlag) {
  // File 10 has the latest date but is optional, so 30 is the newest; its date of 2000 seconds is
  // 00:33:20.
  const std::vector<FileRow> files = {
      {20, "1.0", 1000}, {30, "2.0", 2000}, {10, "0.5", 3000, "optional"}};
  // With 20 matched and 30 newest, the acknowledged id stays 0 and the flag is set, since the
  // match alone decides it. Without a match 30 is acknowledged, which leaves the flag off.
  struct Case {
    std::string name;
    std::uint64_t matched;  // the FileHash answer's file, 0: no match
    std::vector<FileRow> files;
    NexusLink want;
  } cases[] = {
      {"zip is the newest file",
       30,
       files,
       {5, "Boats", "2.0", "1970-01-01T00:33:20+00:00", 30, 30, md5, 30, "2.0",
        "1970-01-01T00:33:20+00:00", 30, false, "", "manual"}},
      {"zip is an older file",
       20,
       files,
       {5, "Boats", "2.0", "1970-01-01T00:33:20+00:00", 20, 0, md5, 20, "2.0",
        "1970-01-01T00:33:20+00:00", 30, true, "", "manual"}},
      {"zip unknown: the newest file is acknowledged",
       0,
       files,
       {5, "Boats", "2.0", "1970-01-01T00:33:20+00:00", 0, 30, md5, 0, "2.0",
        "1970-01-01T00:33:20+00:00", 30, false, "", "manual"}},
      {"newest file without an id",
       0,
       {{0, "3.0", 5000}},
       {5, "Boats", "3.0", "1970-01-01T01:23:20+00:00", 0, 0, md5, 0, "3.0",
        "1970-01-01T01:23:20+00:00", 0, false, "", "manual"}},
  };
  for (const Case& c : cases) {
    // The match names another mod on purpose: only its file id is used, so the link keeps mod 5
    // and "Boats".
    nexus.answer(file_hash_body(md5),
                 c.matched ? hash_answer(99, "Other", c.matched) : no_hash_answer());
    nexus.answer(mod_files_body(5), files_answer(c.files));
    EXPECT_EQ(refreshed(new_link()), c.want) << c.name;
  }

  // A newer file after an unrecognised zip was acknowledged: flagged, and
  // the acknowledged file stays.
  nexus.answer(file_hash_body(md5), no_hash_answer());
  nexus.answer(mod_files_body(5), files_answer(files));
  NexusLink link = refreshed(new_link());
  nexus.answer(mod_files_body(5), files_answer({{30, "2.0", 2000}, {40, "3.0", 4000}}));
  // The refreshed link has to go back in: a new one would acknowledge 40 at once and not be
  // flagged.
  link = refreshed(link);
  EXPECT_EQ(link.acknowledgedFileId, 30u);
  EXPECT_EQ(link.remoteFileId, 40u);
  EXPECT_TRUE(link.updateAvailable);
  EXPECT_EQ(link.trackedFileId, 0u);
  EXPECT_EQ(link.trackedVersion, "3.0");  // the baseline is set again while it has no file
}

TEST_F(NexusRefresh, NodeAndGame) {
  nexus.answer(file_hash_body(md5), no_hash_answer());
  // A file without a version: the node's version stands in, and only with a node.
  nexus.answer(mod_files_body(5), files_answer({{30, "", 2000}}));
  NexusLink without = refreshed(new_link());
  EXPECT_EQ(without.remoteVersion, "");
  EXPECT_EQ(without.remoteUpdatedAt, "1970-01-01T00:33:20+00:00");

  // The last field, the game id, is 0, so the request falls back to the default game and finds the
  // answer registered above.
  NexusModNode node{uid_of(5), "Boats Renamed", "4.2", "2026-02-03T04:05:06.789Z", 5, 0};
  NexusLink with = refreshed(new_link(), node);
  EXPECT_EQ(with.nexusName, "Boats Renamed");
  EXPECT_EQ(with.remoteVersion, "4.2");
  // The node's date is copied as it stands, milliseconds and "Z" included, not rebuilt from the
  // file's date.
  EXPECT_EQ(with.remoteUpdatedAt, "2026-02-03T04:05:06.789Z");

  // The node's own game, when it names one, is asked for the files; its
  // mod id replaces the link's.
  node.gameId = 9;
  node.modId = 6;
  // The request still carries mod 5, because the node's id 6 is copied only after the files have
  // arrived.
  nexus.answer(mod_files_body(5, 9), files_answer({{31, "5.0", 2500}}));
  NexusLink other = refreshed(new_link(), node);
  EXPECT_EQ(other.nexusModId, 6u);
  EXPECT_EQ(other.remoteFileId, 31u);
}

TEST_F(NexusRefresh, FailuresAndNoFilesLeaveTheLinkAlone) {
  NexusLink old = new_link();
  // Values that a successful refresh would overwrite, so that a partly updated link shows up in
  // the comparison.
  old.remoteFileId = 3;
  old.localMd5 = "stale";
  old.lastCheckedAt = "2026-01-01T00:00:00+00:00";
  struct Case {
    std::string name;
    HttpResponse hash, files;
    std::string error;  // empty: success without change
    // One request when FileHash fails, as ModFiles is then not sent; otherwise two.
    std::size_t requests;
  } cases[] = {
      {"FileHash fails", graphql_error("no network"), files_answer({{30, "2.0", 2000}}),
       "Nexus GraphQL: no network", 1},
      {"ModFiles fails", no_hash_answer(), graphql_error("busy"), "Nexus GraphQL: busy", 2},
      {"no files", no_hash_answer(), files_answer({}), "", 2},
      {"null files", no_hash_answer(), HttpResponse::json(R"({"data":{"modFiles":null}})"), "", 2},
      {"only unreadable files", no_hash_answer(),
       HttpResponse::json(R"({"data":{"modFiles":[{"id":1}]}})"), "", 2},
  };
  for (const Case& c : cases) {
    nexus.clear_requests();
    nexus.answer(file_hash_body(md5), c.hash);
    nexus.answer(mod_files_body(5), c.files);
    NexusLink link = old;
    auto result = refresh_nexus_link(link, zip, std::nullopt);
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.name;
    // Holds for the successes without files too: even the check time stays.
    EXPECT_EQ(link, old) << c.name;
    EXPECT_EQ(nexus.bodies().size(), c.requests) << c.name;
  }
}

TEST_F(NexusRefresh, IdsBeyondAUidAreNeverLookedUp) {
  // The second id has 5 as its low 32 bits, so adding it to a uid would carry into the game half
  // and name mod 5 of the next game.
  for (std::uint64_t id :
       {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 5, ~std::uint64_t{0}}) {
    nexus.clear_requests();
    NexusLink link = new_link();
    link.nexusModId = id;
    const NexusLink before = link;
    auto result = refresh_nexus_link(link, zip, std::nullopt);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "Nexus mod ID " + std::to_string(id) +
                                  " is out of range: Nexus Mods mod IDs are below 4294967296.");
    EXPECT_EQ(link, before);
    // The id is checked before the digest is taken, so not even FileHash goes out.
    EXPECT_TRUE(nexus.bodies().empty()) << id;
  }
}

TEST_F(NexusRefresh, ZipGoneMeansNoDigest) {
  std::filesystem::remove(zip);
  nexus.answer(mod_files_body(5), files_answer({{30, "2.0", 2000}}));
  NexusLink link = new_link();
  // Results of an earlier refresh, which must be cleared rather than kept when the zip cannot be
  // read. With the match back at 0, the newest file is acknowledged.
  link.localMd5 = md5;
  link.matchedFileId = 30;
  link = refreshed(link);
  EXPECT_EQ(link.localMd5, "");
  EXPECT_EQ(link.matchedFileId, 0u);
  EXPECT_EQ(link.acknowledgedFileId, 30u);
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{mod_files_body(5)});
}

}  // namespace
}  // namespace nexus::test
