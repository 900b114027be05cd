#include "nexus/graphql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "listing/digest.h"
#include "nexus/nexus_test_support.h"

namespace nexus::test {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// A text that does not parse fails the test without ending it and goes on as a default value, so
// the remaining cases still run.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(json::Value{});
}

TEST(NexusQueries, TextsAreLaidOutRowByRow) {
  // The sizes pin the expected texts themselves: a row added to both copies would pass the
  // comparisons below but not these.
  EXPECT_EQ(kModsText.size(), 319u);
  EXPECT_EQ(kFileHashText.size(), 389u);
  EXPECT_EQ(kModFilesText.size(), 213u);
  EXPECT_EQ(kModsByUidText.size(), 309u);
  EXPECT_EQ(kQuillMarshModsQuery, kModsText);
  EXPECT_EQ(kFileHashQuery, kFileHashText);
  EXPECT_EQ(kModFilesQuery, kModFilesText);
  EXPECT_EQ(kModsByUidQuery, kModsByUidText);
}

TEST(NexusQueries, BodyMembersAreSortedByName) {
  // Given out of order, at every depth.
  json::Value variables =
      parsed(R"({"filter":{"gameDomainName":[{"value":"quillmarsh","op":"EQUALS"}]},"count":100})");
  // The input has filter before count and value before op, so both the outer variables and an
  // object inside an array must be reordered to match.
  EXPECT_EQ(nexus_graphql_body(kQuillMarshModsQuery, variables), mods_body());
}

TEST(NexusReaders, JsonToU64) {
  // The JSON numbers come first, then the strings, as the two are read in different ways. Each
  // group goes up to 18446744073709551615, the largest value that fits, and one beyond it.
  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"42", 42},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"42.0", std::nullopt},
      {"4e1", std::nullopt},
      {"42.5", std::nullopt},
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("007")", 7},
      {R"("18446744073709551615")", std::numeric_limits<std::uint64_t>::max()},
      {R"("18446744073709551616")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-42")", std::nullopt},
      {R"(" 42")", std::nullopt},
      {R"("42 ")", std::nullopt},
      {R"("42.0")", std::nullopt},
      {R"("4a")", std::nullopt},
      {R"("++4")", std::nullopt},
      {"\"\xd9\xa3\"", std::nullopt},  // an Arabic-Indic digit
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    // json_to_u64 takes a pointer, so the value needs a variable that lives through the call.
    json::Value v = parsed(c.json);
    EXPECT_EQ(json_to_u64(&v), c.want) << c.json;
  }
  // This is what get hands over for a missing member, so the readers can pass its result on
  // unchecked.
  EXPECT_EQ(json_to_u64(nullptr), std::nullopt);
}

TEST(NexusReaders, ModNodes) {
  // Expected wherever the game is missing, is no object or has a negative id. A sent 0 is a
  // readable number and stays 0.
  const std::uint64_t game = NEXUS_GAME_ID;
  // The expected node is filled in declaration order: uid, name, version, updatedAt, modId,
  // gameId. The mod id is therefore the fifth value, wherever it stands in the JSON.
  struct Case {
    const char* json;
    std::optional<NexusModNode> want;
  } cases[] = {
      {R"({"uid":"9","modId":12,"name":"Boats","version":"1.2","updatedAt":"2026-01-02T03:04:05.678Z","game":{"id":9,"domainName":"x"}})",
       NexusModNode{"9", "Boats", "1.2", "2026-01-02T03:04:05.678Z", 12, 9}},
      {R"({"modId":"+42"})", NexusModNode{"", "", "", "", 42, game}},
      {R"({"modId":"-42"})", std::nullopt},
      {R"({"modId":"42.0"})", std::nullopt},
      {R"({"modId":" 42"})", std::nullopt},
      {R"({"modId":42.5})", std::nullopt},
      {R"({"modId":null,"name":"x"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"({"uid":77,"modId":1,"name":5,"version":null,"updatedAt":[],"game":"g"})",
       NexusModNode{"", "", "", "", 1, game}},
      {R"({"modId":1,"game":{"id":"3"}})", NexusModNode{"", "", "", "", 1, 3}},
      {R"({"modId":1,"game":{"id":-3}})", NexusModNode{"", "", "", "", 1, game}},
      {R"({"modId":1,"game":{"id":0}})", NexusModNode{"", "", "", "", 1, 0}},
      // Texts are kept as sent, markup included.
      {R"({"modId":2,"name":"<img src=x onerror=alert(1)>"})",
       NexusModNode{"", "<img src=x onerror=alert(1)>", "", "", 2, game}},
      // The largest id a uid can carry, and the first it cannot.
      {R"({"modId":4294967295})", NexusModNode{"", "", "", "", 4294967295u, game}},
      {R"({"modId":4294967296})", std::nullopt},
      {R"({"modId":"18446744073709551615"})", std::nullopt},
      {"[12]", std::nullopt},
      {"12", std::nullopt},
  };
  // Compares optionals, so one check covers both whether there is a node and each of its members.
  for (const Case& c : cases) EXPECT_EQ(parse_nexus_mod_node(parsed(c.json)), c.want) << c.json;
}

TEST(NexusReaders, ModFiles) {
  // Only an unreadable fileId loses the file. A date that is quoted, fractional or too large
  // becomes 0: 9223372036854775807 is kept, and one more gives 0.
  struct Case {
    const char* json;
    std::optional<NexusModFile> want;
  } cases[] = {
      {R"({"fileId":7,"version":"2.0","date":1700000000,"category":"MAIN"})",
       NexusModFile{7, "2.0", 1700000000, "MAIN"}},
      {R"({"fileId":"7","date":-5})", NexusModFile{7, "", -5, ""}},
      {R"({"fileId":7,"date":1.5})", NexusModFile{7, "", 0, ""}},
      {R"({"fileId":7,"date":"1700000000"})", NexusModFile{7, "", 0, ""}},
      {R"({"fileId":7,"date":9223372036854775807})", NexusModFile{7, "", 9223372036854775807, ""}},
      {R"({"fileId":7,"date":9223372036854775808})", NexusModFile{7, "", 0, ""}},
      {R"({"fileId":7,"date":-9223372036854775808})",
       NexusModFile{7, "", std::numeric_limits<std::int64_t>::min(), ""}},
      {R"({"fileId":7,"version":3,"category":null})", NexusModFile{7, "", 0, ""}},
      {R"({"version":"2.0","date":1})", std::nullopt},
      {R"({"fileId":-7})", std::nullopt},
      {R"({"fileId":7.0})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_nexus_mod_file(parsed(c.json)), c.want) << c.json;

  // Only an array at /data/modFiles holds files; unreadable entries are skipped.
  EXPECT_EQ(read_mod_files(parsed(R"({"data":{"modFiles":[{"fileId":1},{"x":2},{"fileId":3}]}})")),
            (std::vector<NexusModFile>{{1, "", 0, ""}, {3, "", 0, ""}}));
  // The walk fails at a different point in each: no array at the end of the path in the first two,
  // no modFiles under a null data, and no data in an array.
  for (const char* answer : {R"({"data":{"modFiles":null}})",
                             R"({"data":{"modFiles":{"fileId":1}}})", R"({"data":null})", "[]"})
    EXPECT_EQ(read_mod_files(parsed(answer)), std::vector<NexusModFile>{}) << answer;
}

TEST(NexusUid, GameIdInTheHighHalf) {
  EXPECT_EQ(nexus_mod_uid(5), uid_of(5));
  // Mod id 0 has a uid here, although lookup_file_hash passes over such a mod.
  EXPECT_EQ(nexus_mod_uid(0), uid_of(0));
  // 4294967295 is 2^32 - 1, the last id whose bits all fit in the low half.
  EXPECT_EQ(nexus_mod_uid(4294967295u), uid_of(4294967295u));
  // Any larger id would overlap the game id and name another mod.
  for (std::uint64_t id : {std::uint64_t{4294967296u}, std::numeric_limits<std::uint64_t>::max()}) {
    auto uid = nexus_mod_uid(id);
    // Stops the test if there is a uid, because error() may only be read when there is none.
    ASSERT_FALSE(uid) << id;
    EXPECT_EQ(uid.error(), "Nexus mod ID " + std::to_string(id) +
                               " is out of range: Nexus Mods mod IDs are below 4294967296.");
  }
}

TEST(NexusNames, Normalised) {
  // The first two names are spelled differently and must meet in the same text. The third starts
  // with the two UTF-8 bytes C3 89, neither of which is kept, so the result begins at the m.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Better Boats 2.0!", "betterboats20"},
      {"better-boats-20", "betterboats20"},
      {"\xc3\x89mile's Mod", "milesmod"},
      {"", ""},
      {"*** ---", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_name(c.name), c.want) << c.name;
}

TEST(NexusDigest, Md5OfWholeFilesOncePerProcess) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  std::string big(200000, 'x');  // more than one block
  write_file(tmp / "big", big);
  // The literals here and on the next line are the well-known MD5 digests of the empty input and
  // of "abc".
  EXPECT_EQ(md5_file(tmp / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_file(tmp / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Checked against hash_file instead of a literal, so the two ways to a digest must agree on a
  // file of 200000 bytes.
  EXPECT_EQ(md5_file(tmp / "big"),
            catalog::hash_file(tmp / "big", catalog::DigestAlgorithm::Md5).value());
  EXPECT_EQ(md5_file(tmp / "missing"),
            std::unexpected(std::string("No such file or directory (os error 2)")));

  // An unchanged file is read once; a changed one again.
  catalog::set_digest_memo_settle_time(std::chrono::nanoseconds(0));
  // Starts from an empty memo, so the first call below has to read the file.
  catalog::clear_digest_memo();
  write_file(tmp / "mod.zip", "first");
  // The counter covers the whole process and earlier reads are in it, so the checks compare with
  // this value and not with zero.
  std::uint64_t reads = catalog::digest_files_read();
  auto first = md5_file(tmp / "mod.zip");
  EXPECT_EQ(md5_file(tmp / "mod.zip"), first);
  // Two calls, one read: the second digest came from the memo.
  EXPECT_EQ(catalog::digest_files_read(), reads + 1);
  // The new text has 14 bytes against 5, so the file differs in size as well as in content.
  write_file(tmp / "mod.zip", "second, longer");
  EXPECT_NE(md5_file(tmp / "mod.zip"), first);
  EXPECT_EQ(catalog::digest_files_read(), reads + 2);
  // The settle time belongs to the process, not to this test, so later tests would otherwise run
  // with 0.
  catalog::set_digest_memo_settle_time(std::chrono::milliseconds(100));
}

// ---- Requests against the stand-in ----------------------------------------------

class NexusRequests : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no answers or recorded bodies carry over.
  GraphqlStandIn nexus;
  void TearDown() override { EXPECT_EQ(nexus.problems(), std::vector<std::string>{}); }
};

TEST_F(NexusRequests, AnswersAndFailures) {
  const std::string body = by_uid_body({5});
  // The case with status 500 also carries an errors array. The status must win, so its message x
  // may not appear in the text.
  const std::string status_text = "Nexus request failed: " + nexus.url() + ": status code 500";
  // The first four cases are accepted answers. They show that only a non-empty errors array makes
  // a failure, and that the answer need not even be an object.
  struct Case {
    std::string name;
    HttpResponse response;
    Result<std::string> want;  // the whole answer rewritten compactly, or the error
  } cases[] = {
      {"data and empty errors", HttpResponse::json(R"({"data":{"x":1},"errors":[]})"),
       R"({"data":{"x":1},"errors":[]})"},
      {"errors as an object", HttpResponse::json(R"({"errors":{"message":"m"}})"),
       R"({"errors":{"message":"m"}})"},
      {"errors as a text", HttpResponse::json(R"({"errors":"m"})"), R"({"errors":"m"})"},
      {"not an object", HttpResponse::json("[1,2]"), "[1,2]"},
      {"messages joined",
       HttpResponse::json(
           R"({"data":{"x":1},"errors":[{"message":"a"},{"code":5},{"message":"b"},"c",{"message":7}]})"),
       std::unexpected(std::string("Nexus GraphQL: a; b"))},
      {"one empty error", HttpResponse::json(R"({"errors":[{}]})"),
       std::unexpected(std::string("Nexus GraphQL: "))},
      {"status 500 with errors", with_status(500, R"({"errors":[{"message":"x"}]})"),
       std::unexpected(status_text)},
      {"not JSON", HttpResponse::json("<html>"),
       std::unexpected(std::string(
           "Invalid Nexus JSON: Failed to read JSON: expected value at line 1 column 1"))},
  };
  for (Case& c : cases) {
    // Each case registers its answer for the same body, in place of the one before.
    nexus.answer(body, c.response);
    // The variables are given with uids before count, so the request finds its answer only if the
    // body was sorted.
    auto answer =
        nexus_graphql(kModsByUidQuery, parsed(R"({"uids":[")" + uid_of(5) + R"("],"count":1})"));
    // The answer is written back to text so that success and failure can be compared as one type.
    if (answer)
      EXPECT_EQ(Result<std::string>(json::write(*answer, json::Style::Compact)), c.want) << c.name;
    else
      EXPECT_EQ(Result<std::string>(answer.failure()), c.want) << c.name;
  }
  // One body per case shows that a failure, status 500 included, is not tried again.
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>(std::size(cases), body));
}

// A run adds up the time its failures take, usable answers between them
// or not, and once they have taken the run's give-up time nothing more is
// sent.
TEST_F(NexusRequests, ARunGivesUpOnFailuresThatTakeTooLong) {
  // All calls send this same body, so only the registered answer and the state of the run change
  // between them.
  const std::string body = file_hash_body("abc");
  const std::string status_text = "Nexus request failed: " + nexus.url() + ": status code 500";
  NexusRun run;
  EXPECT_EQ(run.give_up_after, kNexusGiveUpAfter);
  run.give_up_after = std::chrono::hours(1);  // far beyond two quick failures
  nexus.answer(body, with_status(500));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(lookup_file_hash("abc", &run), std::unexpected(status_text));
  const auto two_failures = run.failure_time;
  EXPECT_GT(two_failures.count(), 0);
  // These failures outweigh the answers, two against none, so only the time still missing keeps
  // the run going.
  EXPECT_FALSE(run.given_up);
  nexus.answer(body, no_hash_answer());
  // Finding no match still counts as a usable answer: the request itself succeeded.
  EXPECT_EQ(lookup_file_hash("abc", &run), std::nullopt);
  EXPECT_EQ(run.failure_time, two_failures);  // kept across the usable answer
  EXPECT_EQ(run.failure, status_text);        // the first failure's text

  // A failure that brings the run's total to the give-up time is enough;
  // its text is kept.
  run.give_up_after = std::chrono::duration_cast<std::chrono::milliseconds>(two_failures) +
                      std::chrono::milliseconds(50);
  // Holding the answer back for 50 ms lifts the total to at least two_failures + 50 ms. The limit
  // is that sum with two_failures rounded down to milliseconds, so it is reached. Three failures
  // against one usable answer settle the weighing.
  nexus.answer(body, graphql_error("slow"), std::chrono::milliseconds(50));
  EXPECT_EQ(lookup_file_hash("abc", &run), std::unexpected(std::string("Nexus GraphQL: slow")));
  EXPECT_TRUE(run.given_up);
  // The text of the failure that ended the run has replaced the first one, status 500.
  EXPECT_EQ(run.failure, "Nexus GraphQL: slow");
  EXPECT_EQ(lookup_file_hash("abc", &run),
            std::unexpected(std::string("Nexus request not sent: the service is not working")));
  EXPECT_EQ(run.sent, 4u);
  EXPECT_EQ(run.usable, 1u);
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>(4, body));
}

// Failures are weighed against the usable answers: errors a working service
// gives for single mods do not give the run up, however long they take
// together, while they are fewer than its answers and took less time.
TEST_F(NexusRequests, ARunWeighsItsFailuresAgainstItsAnswers) {
  const std::string good = file_hash_body("good");
  const std::string bad = file_hash_body("bad");
  NexusRun run;
  // So short that the time limit is soon passed and only the weighing can keep the run going.
  run.give_up_after = std::chrono::milliseconds(1);
  // Four of these take at least 1600 ms, far more than a few failures of about 20 ms each.
  nexus.answer(good, no_hash_answer(), std::chrono::milliseconds(400));
  nexus.answer(bad, graphql_error("Mod not found"), std::chrono::milliseconds(20));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lookup_file_hash("good", &run), std::nullopt);
  // Three failures stay below both measures: 3 against 4 in number, and roughly 60 ms against 1600
  // ms in time.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lookup_file_hash("bad", &run),
              std::unexpected(std::string("Nexus GraphQL: Mod not found")));
  // Shows that the time limit was passed, so the next check holds because of the weighing alone.
  EXPECT_GE(run.failure_time, run.give_up_after);
  EXPECT_FALSE(run.given_up);
  // As many failures as answers are enough.
  EXPECT_EQ(lookup_file_hash("bad", &run),
            std::unexpected(std::string("Nexus GraphQL: Mod not found")));
  // The fourth failure gives 8 - 4 = 4 failed against 4 usable. Number alone decides, as the
  // failures still took far less time.
  EXPECT_TRUE(run.given_up);
  EXPECT_EQ(run.sent, 8u);
  EXPECT_EQ(run.usable, 4u);
}

// A run's time limit stops it without giving it up (the service may be
// working): a request still waiting when the time is up is cut off, and
// none is sent after it.
TEST_F(NexusRequests, ARunStopsWhenItsTimeIsUp) {
  HttpResponse silent;
  silent.stall_before_headers = true;
  nexus.answer(file_hash_body("abc"), silent);
  NexusRun run;
  // Counted from the line above, where the run was made. The first lookup waits for about this
  // long.
  run.time_limit = std::chrono::seconds(1);
  const std::string cut = "Nexus request cut off: the check has run for 1 second";
  const std::string not_sent = "Nexus request not sent: the check has run for 1 second";
  EXPECT_EQ(lookup_file_hash("abc", &run), std::unexpected(cut));
  // A request without an answer would normally give the run up; one cut off by the run's own limit
  // must not.
  EXPECT_FALSE(run.given_up);
  // Asks the run directly, without a request: the time alone has stopped it.
  EXPECT_EQ(nexus_run_stopped(run), not_sent);
  EXPECT_EQ(lookup_file_hash("abc", &run), std::unexpected(not_sent));
  EXPECT_EQ(run.failure, cut);  // the first failure's text
  // The request that was cut off counts as sent, the refused one does not.
  EXPECT_EQ(run.sent, 1u);
  EXPECT_EQ(run.usable, 0u);

  // No time at all: nothing is sent, and the run's failure says why.
  NexusRun none;
  // The deadline equals the start, and a deadline just reached already counts as past, so the run
  // is over before its first request.
  none.time_limit = std::chrono::milliseconds(0);
  const std::string no_time = "Nexus request not sent: the check has run for 0 seconds";
  EXPECT_EQ(lookup_file_hash("abc", &none), std::unexpected(no_time));
  // No request failed before, so the refusal itself becomes the run's failure.
  EXPECT_EQ(none.failure, no_time);
  EXPECT_EQ(none.sent, 0u);
  EXPECT_LE(nexus.bodies().size(), 1u);  // the first run's one request at most
}

TEST_F(NexusRequests, OnlyOverTls) {
  {
    testing_support::ScopedEnv plain("QMM_NEXUS_GRAPHQL_URL", "http://127.0.0.1:1/v2/graphql");
    // The variable alone is not enough: the services code has to read its environment again to use
    // it. The call after both blocks does the same for the restored value.
    services::reread_environment();
    // No run is passed, so this failure cannot keep the next lookup from being tried.
    EXPECT_EQ(lookup_file_hash("abc"),
              std::unexpected(std::string("Nexus request failed: http://127.0.0.1:1/v2/graphql: "
                                          "only https addresses are allowed")));
  }
  {
    // This address passes the https rule and fails on connecting instead. The rest of that text
    // comes from below this code, so only its beginning is compared.
    testing_support::ScopedEnv closed("QMM_NEXUS_GRAPHQL_URL", "https://127.0.0.1:1/v2/graphql");
    services::reread_environment();
    auto failed = lookup_file_hash("abc");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().starts_with("Nexus request failed: https://127.0.0.1:1/v2/graphql: "))
        << failed.error();
  }
  services::reread_environment();
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{});
}

TEST_F(NexusRequests, FileHashEntries) {
  const std::string game = std::to_string(NEXUS_GAME_ID);
  // Builds a mod object from further members, which must start with a comma: ,"modId":10 gives
  // {"name":"M","modId":10}.
  auto mod = [](const std::string& fields) { return R"({"name":"M")" + fields + "}"; };
  // An empty want means that no entry qualifies, which is a successful lookup and not an error.
  struct Case {
    std::string name;
    std::string entries;
    std::optional<NexusHashMatch> want;
  } cases[] = {
      {"first entry taken",
       R"([{"gameId":)" + game + R"(,"modFileId":3,"modFile":{"fileId":4,"mod":)" +
           mod(R"(,"modId":10)") + R"(}},{"modFile":{"fileId":5,"mod":)" + mod(R"(,"modId":11)") +
           "}}]",
       NexusHashMatch{{"", "M", "", "", 10, NEXUS_GAME_ID}, 4}},
      {"entries without modFile, without modId, with modId 0 or a uid-breaking id passed over",
       R"([{"gameId":1},{"modFile":{"fileId":1,"mod":{"name":"x"}}},{"modFile":{"fileId":1}},)"
       R"({"modFile":{"fileId":2,"mod":)" +
           mod(R"(,"modId":0)") +
           R"(}},)"
           R"({"modFile":{"fileId":2,"mod":)" +
           mod(R"(,"modId":4294967296)") +
           R"(}},)"
           R"({"modFile":{"fileId":6,"mod":)" +
           mod(R"(,"modId":12)") + "}}]",
       NexusHashMatch{{"", "M", "", "", 12, NEXUS_GAME_ID}, 6}},
      {"modFileId stands in for a missing fileId",
       R"([{"modFileId":"8","modFile":{"mod":)" + mod(R"(,"modId":10)") + "}}]",
       NexusHashMatch{{"", "M", "", "", 10, NEXUS_GAME_ID}, 8}},
      {"no file id at all: 0, still taken",
       R"([{"modFile":{"mod":)" + mod(R"(,"modId":10)") + "}}]",
       NexusHashMatch{{"", "M", "", "", 10, NEXUS_GAME_ID}, 0}},
      {"both game ids agree on another game",
       R"([{"gameId":1,"modFile":{"fileId":4,"mod":)" + mod(R"(,"modId":10,"game":{"id":1})") +
           "}}]",
       NexusHashMatch{{"", "M", "", "", 10, 1}, 4}},
      {"game ids disagree",
       R"([{"gameId":1,"modFile":{"fileId":4,"mod":)" + mod(R"(,"modId":10,"game":{"id":2})") +
           "}}]",
       std::nullopt},
      {"another game's entry for this game's mod",
       R"([{"gameId":1,"modFile":{"fileId":4,"mod":)" + mod(R"(,"modId":10)") + "}}]",
       NexusHashMatch{{"", "M", "", "", 10, NEXUS_GAME_ID}, 4}},
      {"the node's game id 0 takes the entry's",
       R"([{"gameId":)" + game + R"(,"modFile":{"fileId":4,"mod":)" +
           mod(R"(,"modId":10,"game":{"id":0})") + "}}]",
       NexusHashMatch{{"", "M", "", "", 10, NEXUS_GAME_ID}, 4}},
      {"no entries", "[]", std::nullopt},
      {"no array", "null", std::nullopt},
  };
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  for (const Case& c : cases) {
    nexus.answer(file_hash_body(md5),
                 HttpResponse::json(R"({"data":{"fileHash":)" + c.entries + "}}"));
    auto match = lookup_file_hash(md5);
    // match is a result that holds an optional. The test stops on an error here, because the next
    // line reads the optional inside.
    ASSERT_TRUE(match) << c.name << ": " << match.error();
    EXPECT_EQ(*match, c.want) << c.name;
  }
}

TEST_F(NexusRequests, ModsByUid) {
  EXPECT_EQ(fetch_mods_by_uid({}), std::vector<NexusModNode>{});
  // The empty list was answered without a request.
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{});

  // The uids are asked for as 7, 5 but answered as 5, an unreadable node, 7. The result must
  // follow the answer and leave out the middle one.
  nexus.answer(
      by_uid_body({7, 5}),
      nodes_answer("modsByUid", {node_json(5, "Five"), R"({"modId":"x"})", node_json(7, "Seven")}));
  auto nodes = fetch_mods_by_uid({uid_of(7), uid_of(5)});
  ASSERT_TRUE(nodes) << nodes.error();
  // Stops the test on another size, since both elements are indexed next.
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name, "Five");
  EXPECT_EQ((*nodes)[1],
            (NexusModNode{uid_of(7), "Seven", "1.0", "2026-03-01T10:00:00Z", 7, NEXUS_GAME_ID}));

  // A null list gives an empty result, whereas the GraphQL error registered after it must come
  // back as an error.
  nexus.answer(by_uid_body({7, 5}), HttpResponse::json(R"({"data":{"modsByUid":null}})"));
  EXPECT_EQ(fetch_mods_by_uid({uid_of(7), uid_of(5)}), std::vector<NexusModNode>{});
  nexus.answer(by_uid_body({7, 5}), graphql_error("down"));
  EXPECT_EQ(fetch_mods_by_uid({uid_of(7), uid_of(5)}),
            std::unexpected(std::string("Nexus GraphQL: down")));
}

}  // namespace
}  // namespace nexus::test
