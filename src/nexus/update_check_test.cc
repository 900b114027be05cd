#include "nexus/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>

#include "http/http.h"
#include "nexus/graphql.h"
#include "nexus/nexus_test_support.h"

namespace nexus::test {
namespace {

class NexusCheck : public NexusTest {
 protected:
  // A library zip with content of its own; answers its MD5.
  std::string add_mod(const std::string& file) {
    auto path = put_zip(file, zip_of({file + ".dll"}));
    return md5_file(path).value();
  }

  NexusCheckSummary check() {
    auto summary = check_nexus_updates(app);
    EXPECT_TRUE(summary) << summary.error();
    return summary.value_or(NexusCheckSummary{});
  }

  static NexusLink link_to(std::uint64_t mod_id, const std::string& name) {
    NexusLink link;
    link.nexusModId = mod_id;
    link.nexusName = name;
    link.linkSource = "manual";
    return link;
  }
};

TEST_F(NexusCheck, NothingLocalOnlySendsNothingAndKeepsTheFile) {
  NexusLinksFile file;
  file.links["gone"] = link_to(5, "Gone");
  store_links(file);
  const std::string text = links_text();
  const NexusCheckSummary none{0, 0, 0, 0, "No Nexus-only mods to check."};
  EXPECT_EQ(check(), none);  // empty library
  add_mod("Cat Boat.zip");
  claim_by_catalog({"cat-boat"});
  EXPECT_EQ(check(), none);  // every mod claimed by the catalogue
  EXPECT_EQ(links_text(), text);
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{});
}

TEST_F(NexusCheck, LinksByDigestBeforeName) {
  const std::string bb = add_mod("Better Boats.zip");
  const std::string hl = add_mod("Harbor Lights.zip");
  const std::string un = add_mod("Unmatched.zip");
  // "Better Boats" is also a name candidate: the digest still decides.
  nexus.answer(mods_body(), nodes_answer("mods", {node_json(999, "Better Boats"),
                                                  node_json(600, "Harbor Lights!")}));
  nexus.answer(file_hash_body(bb), hash_answer(456, "Better Boats Nexus", 30));
  nexus.answer(file_hash_body(hl), no_hash_answer());
  nexus.answer(file_hash_body(un), no_hash_answer());
  nexus.answer(mod_files_body(456), files_answer({{20, "1.0", 1000}, {30, "2.0", 2000}}));
  nexus.answer(mod_files_body(600), files_answer({{60, "0.9", 500}}));
  nexus.answer(by_uid_body({456, 600}),
               nodes_answer("modsByUid",
                            {node_json(456, "Better Boats Nexus", "2.0", "2026-04-01T00:00:00Z"),
                             node_json(600, "Harbor Lights!", "0.9")}));

  // Each zip is digested for the lookup, the first refresh and the second,
  // but read once: the digest memo knows it unchanged.
  catalog::set_digest_memo_settle_time(std::chrono::nanoseconds(0));
  catalog::clear_digest_memo();
  const std::uint64_t reads = catalog::digest_files_read();
  EXPECT_EQ(check(), (NexusCheckSummary{3, 2, 0, 0, "Nexus: linked 2 mod(s). No updates."}));
  EXPECT_EQ(catalog::digest_files_read(), reads + 3);
  catalog::set_digest_memo_settle_time(std::chrono::milliseconds(100));
  EXPECT_EQ(nexus.bodies(), (std::vector<std::string>{
                                mods_body(), file_hash_body(bb), file_hash_body(bb),
                                mod_files_body(456),  // found, first refresh
                                file_hash_body(hl), file_hash_body(hl), mod_files_body(600),
                                file_hash_body(un), by_uid_body({456, 600}), file_hash_body(bb),
                                mod_files_body(456),  // every link refreshed again
                                file_hash_body(hl), mod_files_body(600)}));

  auto stored = links().links;
  ASSERT_EQ(stored.size(), 2u);
  NexusLink boats = stored.at("better-boats");
  EXPECT_FALSE(boats.lastCheckedAt.empty());
  boats.lastCheckedAt.clear();
  EXPECT_EQ(boats, (NexusLink{456, "Better Boats Nexus", "2.0", "2026-03-01T10:00:00Z", 30, 30, bb,
                              30, "2.0", "2026-04-01T00:00:00Z", 30, false, "", "md5"}));
  NexusLink harbor = stored.at("harbor-lights");
  EXPECT_EQ(harbor.linkSource, "name");
  EXPECT_EQ(harbor.nexusModId, 600u);
  EXPECT_EQ(harbor.matchedFileId, 0u);
  EXPECT_EQ(harbor.acknowledgedFileId, 60u);
  EXPECT_FALSE(harbor.updateAvailable);
}

TEST_F(NexusCheck, NameMatchingTakesTheFirstEqualName) {
  add_mod("Better Boats 2.0.zip");
  add_mod("better-boats-20.zip");
  add_mod(
      "\xe6\x97\xa5\xe6\x9c\xac.zip");  // a name without ASCII letters or digits (and an empty id)
  nexus.answer(
      mods_body(),
      nodes_answer("mods", {node_json(700, "Better Boats 20"), node_json(701, "BETTER BOATS 20"),
                            node_json(800, "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82")}));
  const auto mods = manager::list_mods(app).value();
  for (const auto& mod : mods)
    nexus.answer(file_hash_body(md5_file(mod.zipPath).value()), no_hash_answer());
  nexus.answer(mod_files_body(700), files_answer({{70, "1.0", 100}}));
  nexus.answer(mod_files_body(800), files_answer({{80, "1.0", 100}}));
  // One uid per link, duplicates included.
  nexus.answer(by_uid_body({800, 700, 700}), nodes_answer("modsByUid", {}));

  EXPECT_EQ(check(), (NexusCheckSummary{3, 3, 0, 0, "Nexus: linked 3 mod(s). No updates."}));
  auto stored = links().links;
  EXPECT_EQ(stored.at("better-boats-2-0").nexusModId, 700u);
  EXPECT_EQ(stored.at("better-boats-20").nexusModId, 700u);
  EXPECT_EQ(stored.at("").nexusModId, 800u);
}

TEST_F(NexusCheck, NewLinksFlaggedWhenTheZipIsAnOlderFile) {
  const std::string bb = add_mod("Better Boats.zip");
  const std::string un = add_mod("Unmatched.zip");
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(file_hash_body(bb), hash_answer(456, "Better Boats Nexus", 20));
  nexus.answer(file_hash_body(un), no_hash_answer());
  nexus.answer(mod_files_body(456), files_answer({{20, "1.0", 1000}, {30, "2.0", 2000}}));
  nexus.answer(by_uid_body({456}),
               nodes_answer("modsByUid", {node_json(456, "Better Boats Nexus")}));
  EXPECT_EQ(check(), (NexusCheckSummary{2, 1, 1, 0, "Nexus: 1 update(s) available."}));
  NexusLink boats = links().links.at("better-boats");
  EXPECT_EQ(boats.matchedFileId, 20u);
  EXPECT_EQ(boats.trackedFileId, 20u);
  // Left 0 by the first refresh; the second takes the tracked file.
  EXPECT_EQ(boats.acknowledgedFileId, 20u);
  EXPECT_TRUE(entry("better-boats").nexusUpdateAvailable);
}

TEST_F(NexusCheck, LibraryEntriesThatAreNotFilesNeverHoldTheCheck) {
  // A pipe and a link to an endless device, named as zips: neither is read,
  // so neither has a digest, and the check goes on by name.
  ASSERT_EQ(::mkfifo((library / "X.zip").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", library / "Zero.zip");
  NexusLinksFile file;
  file.links["zero"] = link_to(10, "Zero");
  file.links["gone"] = link_to(std::uint64_t{1} << 32, "Hand edited");
  store_links(file);
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(by_uid_body({10}), nodes_answer("modsByUid", {}));
  nexus.answer(mod_files_body(10), files_answer({{11, "1.0", 100}}));
  EXPECT_EQ(check(),
            (NexusCheckSummary{2, 0, 0, 1, "Nexus: no updates across 2 local-only mod(s)."}));
  // No digest was asked for; the oversized id was never sent.
  EXPECT_EQ(nexus.bodies(),
            (std::vector<std::string>{mods_body(), by_uid_body({10}), mod_files_body(10)}));
}

TEST_F(NexusCheck, EveryModLinkedAlready) {
  const std::string alpha = add_mod("Alpha.zip");
  const std::string beta = add_mod("Beta.zip");
  NexusLinksFile file;
  file.links["alpha"] = link_to(10, "Alpha");
  file.links["beta"] = link_to(20, "Beta");
  store_links(file);
  // A candidate of the same name changes nothing: linked mods are not looked for.
  nexus.answer(mods_body(), nodes_answer("mods", {node_json(30, "Alpha")}));
  nexus.answer(by_uid_body({10, 20}), nodes_answer("modsByUid", {}));
  nexus.answer(file_hash_body(alpha), no_hash_answer());
  nexus.answer(file_hash_body(beta), no_hash_answer());
  nexus.answer(mod_files_body(10), files_answer({{11, "1.0", 100}}));
  nexus.answer(mod_files_body(20), files_answer({{21, "1.0", 100}}));

  EXPECT_EQ(check(),
            (NexusCheckSummary{2, 0, 0, 0, "Nexus: no updates across 2 local-only mod(s)."}));
  EXPECT_EQ(nexus.bodies(), (std::vector<std::string>{mods_body(), by_uid_body({10, 20}),
                                                      file_hash_body(alpha), mod_files_body(10),
                                                      file_hash_body(beta), mod_files_body(20)}));
  auto stored = links().links;
  EXPECT_EQ(stored.at("alpha").nexusModId, 10u);
  EXPECT_EQ(stored.at("alpha").remoteFileId, 11u);
  EXPECT_EQ(stored.at("beta").remoteFileId, 21u);
}

// A mod whose first refresh failed is looked for again by the next run; a
// mod with no usable name and no digest match stays unlinked.
TEST_F(NexusCheck, UnlinkedModsAreTriedAgainNextRun) {
  const std::string hl = add_mod("Harbor Lights.zip");
  const std::string jp = add_mod("\xe6\x97\xa5\xe6\x9c\xac.zip");  // its name normalises to nothing
  nexus.answer(mods_body(), nodes_answer("mods", {node_json(600, "Harbor Lights")}));
  nexus.answer(file_hash_body(hl), no_hash_answer());
  nexus.answer(file_hash_body(jp), no_hash_answer());
  nexus.answer(by_uid_body({600}), nodes_answer("modsByUid", {node_json(600, "Harbor Lights")}));
  struct Run {
    std::string name;
    HttpResponse files;
    NexusCheckSummary want;
    std::vector<std::string> bodies;
    std::vector<std::string> linked;
  } runs[] = {
      {"the first refresh fails",
       graphql_error("busy"),
       NexusCheckSummary{2, 0, 0, 0,
                         "Nexus: could not check 1 of 2 local-only mod(s) (Nexus GraphQL: busy)."},
       // No links at all: no ModsByUid request.
       {mods_body(), file_hash_body(hl), file_hash_body(hl), mod_files_body(600),
        file_hash_body(jp)},
       {}},
      {"the next run links it",
       files_answer({{60, "1.0", 100}}),
       NexusCheckSummary{2, 1, 0, 0, "Nexus: linked 1 mod(s). No updates."},
       {mods_body(), file_hash_body(hl), file_hash_body(hl), mod_files_body(600),
        file_hash_body(jp), by_uid_body({600}), file_hash_body(hl), mod_files_body(600)},
       {"harbor-lights"}},
  };
  for (const Run& run : runs) {
    nexus.clear_requests();
    nexus.answer(mod_files_body(600), run.files);
    EXPECT_EQ(check(), run.want) << run.name;
    EXPECT_EQ(nexus.bodies(), run.bodies) << run.name;
    std::vector<std::string> keys;
    for (const auto& [key, link] : links().links) keys.push_back(key);
    EXPECT_EQ(keys, run.linked) << run.name;
  }
}

TEST_F(NexusCheck, LinkedModsAreRefreshedAndStaleLinksDropped) {
  const std::string bb = add_mod("Better Boats.zip");
  const std::string un = add_mod("Unmatched.zip");
  add_mod("Cat Boat.zip");
  claim_by_catalog({"cat-boat"});
  NexusLinksFile file;
  file.links["better-boats"] = link_to(456, "Better Boats");
  file.links["better-boats"].trackedFileId = 30;  // acknowledged from it before the refresh
  file.links["cat-boat"] = link_to(457, "Now in the catalogue");
  file.links["gone"] = link_to(458, "Left the library");
  file.links["hand-edited"] = link_to(4294967296u, "Beyond a uid");
  store_links(file);
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(file_hash_body(un), no_hash_answer());
  nexus.answer(by_uid_body({456, 457, 458}),
               nodes_answer("modsByUid", {node_json(456, "Better Boats")}));
  nexus.answer(file_hash_body(bb), no_hash_answer());
  nexus.answer(mod_files_body(456), files_answer({{30, "2.0", 2000}}));

  EXPECT_EQ(check(),
            (NexusCheckSummary{2, 0, 0, 3, "Nexus: no updates across 2 local-only mod(s)."}));
  EXPECT_EQ(nexus.bodies(),
            (std::vector<std::string>{mods_body(), file_hash_body(un), by_uid_body({456, 457, 458}),
                                      file_hash_body(bb), mod_files_body(456)}));
  auto stored = links().links;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("better-boats").acknowledgedFileId, 30u);
  EXPECT_FALSE(stored.at("better-boats").updateAvailable);
}

// Only the listing and the links file can fail the command: the service's
// failures are dropped, and what they leave is saved.
TEST_F(NexusCheck, ServiceFailuresAtEachStep) {
  const std::string bb = add_mod("Better Boats.zip");
  const std::string hl = add_mod("Harbor Lights.zip");
  const std::string kept = add_mod("Kept.zip");
  NexusLinksFile initial;
  initial.links["kept"] = link_to(900, "Kept");
  initial.links["kept"].remoteFileId = 95;
  initial.links["kept"].acknowledgedFileId = 90;
  initial.links["kept"].updateAvailable = true;
  initial.links["kept"].lastCheckedAt = "2026-01-01T00:00:00+00:00";

  auto serve_all = [&] {
    nexus.answer(mods_body(), nodes_answer("mods", {node_json(600, "Harbor Lights")}));
    nexus.answer(file_hash_body(bb), hash_answer(456, "Better Boats", 30));
    nexus.answer(file_hash_body(hl), no_hash_answer());
    nexus.answer(file_hash_body(kept), no_hash_answer());
    nexus.answer(mod_files_body(456), files_answer({{30, "2.0", 2000}}));
    nexus.answer(mod_files_body(600), files_answer({{60, "1.0", 2000}}));
    nexus.answer(mod_files_body(900), files_answer({{90, "1.0", 100}}));
    for (const auto& ids : std::vector<std::vector<std::uint64_t>>{
             {456, 600, 900}, {456, 900}, {600, 900}, {900}, {456, 600}})
      nexus.answer(
          by_uid_body(ids),
          nodes_answer("modsByUid", {node_json(900, "Kept", "1.0", "2026-05-05T05:05:05Z")}));
  };
  struct Case {
    std::string name;
    std::function<void()> fault;
    NexusCheckSummary want;
    std::vector<std::string> linked;  // the keys of the saved file
    std::string kept_updated_at;      // the kept link's remoteUpdatedAt afterwards
  } cases[] = {
      {"all answer",
       [] {},
       NexusCheckSummary{3, 2, 0, 0, "Nexus: linked 2 mod(s). No updates."},
       {"better-boats", "harbor-lights", "kept"},
       "2026-05-05T05:05:05Z"},
      {"QuillMarshMods fails: no name candidates",
       [&] { nexus.answer(mods_body(), with_status(502)); },
       NexusCheckSummary{3, 1, 0, 0, "Nexus: linked 1 mod(s). No updates."},
       {"better-boats", "kept"},
       "2026-05-05T05:05:05Z"},
      {"FileHash fails: the name is tried (and finds nothing), so the mod is not checked",
       [&] { nexus.answer(file_hash_body(bb), graphql_error("x")); },
       NexusCheckSummary{3, 1, 0, 0,
                         "Nexus: linked 1 mod(s); could not check 1 of 3 local-only mod(s) "
                         "(Nexus GraphQL: x)."},
       {"harbor-lights", "kept"},
       "2026-05-05T05:05:05Z"},
      {"first refresh fails: the mod stays unlinked",
       [&] { nexus.answer(mod_files_body(600), graphql_error("x")); },
       NexusCheckSummary{3, 1, 0, 0,
                         "Nexus: linked 1 mod(s); could not check 1 of 3 local-only mod(s) "
                         "(Nexus GraphQL: x)."},
       {"better-boats", "kept"},
       "2026-05-05T05:05:05Z"},
      {"ModsByUid fails: refreshed without nodes",
       [&] {
         nexus.answer(by_uid_body({456, 600, 900}), with_status(500));
       },
       NexusCheckSummary{3, 2, 0, 0, "Nexus: linked 2 mod(s). No updates."},
       {"better-boats", "harbor-lights", "kept"},
       "1970-01-01T00:01:40+00:00"},
      {"refresh of a stored link fails: it keeps its values",
       [&] { nexus.answer(mod_files_body(900), with_status(500)); },
       NexusCheckSummary{3, 2, 1, 0,
                         "Nexus: 1 update(s) available; could not check 1 of 3 local-only "
                         "mod(s) (Nexus request failed: " +
                             nexus.url() + ": status code 500)."},
       {"better-boats", "harbor-lights", "kept"},
       ""},
      // The reason is a sentence of its own: its period is left out in the
      // brackets. The id is never sent.
      {"a stored link's mod id out of range: it keeps its values",
       [&] {
         NexusLinksFile edited = initial;
         edited.links["kept"].nexusModId = 4294967296u;
         store_links(edited);
       },
       NexusCheckSummary{3, 2, 1, 0,
                         "Nexus: 1 update(s) available; could not check 1 of 3 local-only "
                         "mod(s) (Nexus mod ID 4294967296 is out of range: Nexus Mods mod IDs "
                         "are below 4294967296)."},
       {"better-boats", "harbor-lights", "kept"},
       ""},
  };
  for (const Case& c : cases) {
    store_links(initial);
    serve_all();
    c.fault();
    EXPECT_EQ(check(), c.want) << c.name;
    auto stored = links().links;
    std::vector<std::string> keys;
    for (const auto& [key, link] : stored) keys.push_back(key);
    EXPECT_EQ(keys, c.linked) << c.name;
    EXPECT_EQ(stored["kept"].remoteUpdatedAt, c.kept_updated_at) << c.name;
  }

  // The service out of reach altogether: the run still answers, with the
  // counts of the links as they are and a message that says so, and writes
  // them back (from the records alone) even though nothing changed.
  testing_support::write_file(
      data / "nexus_links.json",
      "{\"skipped\":1," + json::write(initial, json::Style::Compact).substr(1));
  testing_support::ScopedEnv down("QMM_NEXUS_GRAPHQL_URL", "https://127.0.0.1:1/v2/graphql");
  services::reread_environment();
  NexusCheckSummary offline = check();
  EXPECT_EQ(offline.message.substr(0, 90),
            "Nexus: could not check for updates (Nexus request failed: "
            "https://127.0.0.1:1/v2/graphql: ")
      << offline.message;
  offline.message.clear();
  EXPECT_EQ(offline, (NexusCheckSummary{3, 0, 1, 0, ""}));
  EXPECT_EQ(links_text(), nexus_links_text(initial));
}

// A digest lookup that fails is no "not found": the mod was not looked for,
// so it counts as not checked, as a mod whose refresh failed does, and the
// answer never passes such a library off as up to date. A lookup that
// finds nothing leaves the mod unlinked and checked.
TEST_F(NexusCheck, FailedDigestLookupsLeaveModsUnchecked) {
  constexpr std::size_t kMods = 8;
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < kMods; ++i)
    digests.push_back(add_mod("Mod " + std::to_string(i) + ".zip"));
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(mod_files_body(100), files_answer({{7, "1.0", 100}}));
  nexus.answer(mod_files_body(101), files_answer({{6, "1.0", 100}, {7, "2.0", 200}}));
  nexus.answer(by_uid_body({100}), nodes_answer("modsByUid", {}));
  nexus.answer(by_uid_body({101}), nodes_answer("modsByUid", {}));
  const std::string status_500 = "Nexus request failed: " + nexus.url() + ": status code 500";
  struct Case {
    std::string name;
    HttpResponse first;  // the lookup of the first mod's digest
    HttpResponse rest;   // the lookups of the others
    NexusCheckSummary want;
  } cases[] = {
      {"nothing found", no_hash_answer(), no_hash_answer(),
       NexusCheckSummary{kMods, 0, 0, 0, "Nexus: no updates across 8 local-only mod(s)."}},
      {"status 500 for every lookup", with_status(500), with_status(500),
       NexusCheckSummary{kMods, 0, 0, 0,
                         "Nexus: could not check 8 of 8 local-only mod(s) (" + status_500 + ")."}},
      {"a GraphQL error for every lookup", graphql_error("busy"), graphql_error("busy"),
       NexusCheckSummary{kMods, 0, 0, 0,
                         "Nexus: could not check 8 of 8 local-only mod(s) (Nexus GraphQL: busy)."}},
      {"one lookup fails, the others find nothing", with_status(500), no_hash_answer(),
       NexusCheckSummary{kMods, 0, 0, 0,
                         "Nexus: could not check 1 of 8 local-only mod(s) (" + status_500 + ")."}},
      {"one mod found, the other lookups fail", hash_answer(100, "Mod 0", 7), graphql_error("busy"),
       NexusCheckSummary{kMods, 1, 0, 0,
                         "Nexus: linked 1 mod(s); could not check 7 of 8 local-only mod(s) "
                         "(Nexus GraphQL: busy)."}},
      {"one mod found with an update, the other lookups fail", hash_answer(101, "Mod 0", 6),
       with_status(500),
       NexusCheckSummary{kMods, 1, 1, 0,
                         "Nexus: 1 update(s) available; could not check 7 of 8 local-only "
                         "mod(s) (" +
                             status_500 + ")."}},
  };
  for (const Case& c : cases) {
    store_links(NexusLinksFile{});
    for (std::size_t i = 0; i < kMods; ++i)
      nexus.answer(file_hash_body(digests[i]), i == 0 ? c.first : c.rest);
    // Far out: this is about what the answer says, not about when the run
    // gives up or its time is up, which a loaded machine must not bring about.
    auto summary = check_nexus_updates_within(
        app, {.give_up_after = std::chrono::minutes(10), .time_limit = std::chrono::minutes(10)});
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    EXPECT_EQ(*summary, c.want) << c.name;
    EXPECT_EQ(links().links.size(), c.want.autoLinked) << c.name;
  }
}

// A service that fails every request is no check at all: the answer says
// so instead of "no updates". One that does not answer is waited for once,
// not once per request, however many mods there are.
TEST_F(NexusCheck, AServiceThatFailsIsReportedAndWaitedForOnce) {
  add_mod("Better Boats.zip");
  add_mod("Harbor Lights.zip");
  add_mod("Kept.zip");
  NexusLinksFile initial;
  initial.links["kept"] = link_to(900, "Kept");
  HttpResponse not_json = HttpResponse::text("<html>busy</html>", "text/html");
  HttpResponse silent;
  silent.stall_before_headers = true;
  struct Case {
    std::string name;
    HttpResponse answer;
    std::string failure;  // after the service's address
    std::size_t requests;
  } cases[] = {
      // QuillMarshMods, FileHash of the two unlinked mods, ModsByUid and the
      // kept link's FileHash: every one sent, none of any use.
      {"status 500", with_status(500), "status code 500", 5},
      {"not JSON", not_json, "", 5},
      {"silent", silent, "no complete answer within 2 seconds", 1},
  };
  for (const Case& c : cases) {
    store_links(initial);
    const std::string before = links_text();
    HttpServer service([&](const HttpRequest&) { return c.answer; }, HttpServer::Scheme::kHttps);
    const std::string url = service.url("/v2/graphql");
    testing_support::ScopedEnv address("QMM_NEXUS_GRAPHQL_URL", url);
    services::reread_environment();
    // Only the silent service needs a short limit: the others answer at
    // once, which a loaded machine must not turn into a time-out.
    http::set_limits_for_testing(c.requests == 1
                                     ? http::Limits{.text_answer = std::chrono::milliseconds(2000)}
                                     : http::Limits{});
    const NexusCheckSummary summary = check();
    http::set_limits_for_testing(http::Limits{});
    const std::string expected =
        c.failure.empty() ? "Nexus: could not check for updates (Invalid Nexus JSON: "
                          : "Nexus: could not check for updates (Nexus request failed: " + url +
                                ": " + c.failure + ").";
    EXPECT_TRUE(summary.message.starts_with(expected)) << c.name << ": " << summary.message;
    EXPECT_TRUE(summary.message.ends_with(").")) << c.name << ": " << summary.message;
    EXPECT_EQ(summary.checked, 3u) << c.name;
    EXPECT_EQ(summary.autoLinked, 0u) << c.name;
    EXPECT_EQ(service.requests().size(), c.requests) << c.name;
    EXPECT_EQ(links_text(), before) << c.name;
  }
  http::set_limits_for_testing(http::Limits{});
  services::reread_environment();
}

// A service that answers, but slowly and with nothing of use, is given up
// as one that does not answer is: once its failures have taken the give-up
// time (one slow failure is enough), the rest of the mods are not asked
// about and the answer says the check did not happen. Useful answers in
// between do not put that off. The give-up time is shrunk so that the
// stand-in's slowness stays short. A service that does not answer at all is
// cut off when the check's time is up, if that comes before the client's
// own time limit for a request.
TEST_F(NexusCheck, AServiceSlowToFailIsGivenUp) {
  const std::string alpha = add_mod("Alpha.zip");
  const std::string bravo = add_mod("Bravo.zip");
  const std::string charlie = add_mod("Charlie.zip");
  const std::string delta = add_mod("Delta.zip");
  const std::string echo = add_mod("Echo.zip");
  const std::string foxtrot = add_mod("Foxtrot.zip");
  NexusLinksFile initial;
  initial.links["delta"] = link_to(40, "Delta");
  initial.links["echo"] = link_to(50, "Echo");
  initial.links["foxtrot"] = link_to(60, "Foxtrot");
  // Every request a failing service gets, in order: the name candidates,
  // the three unlinked mods' digests, the links' mods, the links' digests
  // (after which a link's refresh stops).
  const std::vector<std::string> every = {mods_body(),
                                          file_hash_body(alpha),
                                          file_hash_body(bravo),
                                          file_hash_body(charlie),
                                          by_uid_body({40, 50, 60}),
                                          file_hash_body(delta),
                                          file_hash_body(echo),
                                          file_hash_body(foxtrot)};
  constexpr std::chrono::milliseconds kGiveUp{300};
  const std::string failed = "Nexus request failed: " + nexus.url() + ": ";
  HttpResponse silent;
  silent.stall_before_headers = true;
  struct Case {
    std::string name;
    HttpResponse answer;
    std::chrono::milliseconds after;
    std::size_t useful;   // 0, or 2: the name candidates and the first digest answered usefully
    std::string failure;  // how the text in the message's brackets starts
    std::size_t most;     // requests sent at most, the useful ones included
    bool every_other = false;  // the rest answered usefully
    // Far out but where the case is about it: a loaded machine must not
    // bring it about.
    std::chrono::milliseconds time_limit = std::chrono::minutes(10);
  } cases[] = {
      {"status 500, each after the give-up time", with_status(500), kGiveUp, 0,
       failed + "status code 500)", 1},
      {"a GraphQL error, each after the give-up time", graphql_error("try again later"), kGiveUp, 0,
       "Nexus GraphQL: try again later)", 1},
      {"an answer that cannot be read, each after the give-up time",
       HttpResponse::text("<html>busy</html>", "text/html"), kGiveUp, 0,
       "Invalid Nexus JSON: Failed to read JSON: ", 1},
      // However fast the machine, three of them have taken the give-up time.
      {"sooner errors that add up", with_status(503), kGiveUp / 3, 0, failed + "status code 503)",
       3},
      // The failure count starts with the first failure, and the run gives
      // up even though it had usable answers: once the failures took longer
      // than those, or at the latest once they are as many.
      {"useful answers first, then slow errors", with_status(500), kGiveUp, 2,
       failed + "status code 500)", 4},
      // The 1st, 3rd and 5th requests fail (last: the stand-in goes on so).
      {"every other request fails, slowly", with_status(503), kGiveUp / 3, 0,
       failed + "status code 503)", 5, true},
      {"no answer at all, cut off when the check's time is up",
       silent,
       {},
       0,
       "Nexus request cut off: the check has run for 2 seconds)",
       1,
       false,
       std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    store_links(initial);
    const std::string before = links_text();
    nexus.clear_requests();
    for (const std::string& request : every) nexus.answer(request, c.answer, c.after);
    if (c.useful != 0 || c.every_other) {
      nexus.answer(mods_body(), nodes_answer("mods", {}));
      nexus.answer(file_hash_body(alpha), no_hash_answer());
    }
    if (c.every_other) {
      for (const std::string& md5 : {bravo, charlie, delta, echo, foxtrot})
        nexus.answer(file_hash_body(md5), no_hash_answer());
      nexus.answer(by_uid_body({40, 50, 60}), nodes_answer("modsByUid", {}));
      nexus.fail_every_other(c.answer, c.after);
    }
    auto summary =
        check_nexus_updates_within(app, {.give_up_after = kGiveUp, .time_limit = c.time_limit});
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    EXPECT_TRUE(summary->message.starts_with("Nexus: could not check for updates (" + c.failure))
        << c.name << ": " << summary->message;
    EXPECT_TRUE(summary->message.ends_with(").")) << c.name << ": " << summary->message;
    EXPECT_EQ(summary->checked, 6u) << c.name;
    EXPECT_EQ(summary->autoLinked, 0u) << c.name;
    EXPECT_EQ(summary->updates, 0u) << c.name;
    // The first requests of the run, in order, and no more than the bound.
    const std::vector<std::string> sent = nexus.bodies();
    EXPECT_GT(sent.size(), c.useful) << c.name;
    EXPECT_LE(sent.size(), c.most) << c.name;
    EXPECT_EQ(sent, std::vector<std::string>(every.begin(),
                                             every.begin() + std::min(sent.size(), every.size())))
        << c.name;
    EXPECT_EQ(links_text(), before) << c.name;
  }
}

// A service that fails every other request at once is not given up, but
// refreshes nothing: each refresh needs two requests in a row (the zip's
// digest, then the mod's files), and one of them always fails. The answer
// names the mods not checked instead of "no updates", and their links keep
// no check time.
TEST_F(NexusCheck, AServiceThatFailsEveryOtherRequestChecksNothing) {
  NexusLinksFile initial;
  std::vector<std::string> expected = {mods_body(), by_uid_body({10, 20, 30, 40, 50})};
  for (std::uint64_t id : {10, 20, 30, 40, 50}) {
    const std::string name = "Mod " + std::to_string(id);
    const std::string md5 = add_mod(name + ".zip");
    initial.links["mod-" + std::to_string(id)] = link_to(id, name);
    nexus.answer(file_hash_body(md5), no_hash_answer());
    nexus.answer(mod_files_body(id), files_answer({{id + 1, "1.0", 100}}));
    // The first mod's digest lookup fails; the others' files query does.
    expected.push_back(file_hash_body(md5));
    if (id != 10) expected.push_back(mod_files_body(id));
  }
  store_links(initial);
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(by_uid_body({10, 20, 30, 40, 50}), nodes_answer("modsByUid", {}));
  nexus.fail_every_other(with_status(503));

  EXPECT_EQ(check(), (NexusCheckSummary{5, 0, 0, 0,
                                        "Nexus: could not check 5 of 5 local-only mod(s) (Nexus "
                                        "request failed: " +
                                            nexus.url() + ": status code 503)."}));
  EXPECT_EQ(nexus.bodies(), expected);
  for (const auto& [id, link] : links().links) {
    EXPECT_EQ(link.lastCheckedAt, "") << id;
    EXPECT_EQ(link.remoteFileId, 0u) << id;
  }
}

// However the service answers, the check sends nothing once its time is up
// (shrunk here), and cuts off a request still waiting then: a slow service,
// good or failing now and then (too seldom to be given up), holds it for that
// time, not for its time per request times the mods. The answer names the
// mods it did not get to as not checked; their links keep no check time,
// while those it got to are refreshed. Where the time runs out (in the first
// request or a later one, waiting or between two) is the machine's business,
// so either message shape may come.
TEST_F(NexusCheck, TheCheckAsksNoLongerThanItsTime) {
  constexpr std::uint64_t kMods = 40;
  constexpr std::chrono::milliseconds kEach{200};  // the service's time for each request
  constexpr std::chrono::milliseconds kTimeLimit{1500};
  NexusLinksFile initial;
  std::vector<std::uint64_t> ids;
  // Every request of a run that is not cut short, in order, and its answer.
  std::vector<std::pair<std::string, HttpResponse>> every;
  for (std::uint64_t id = 10; id < 10 + kMods; ++id) {
    const std::string md5 = add_mod("Mod " + std::to_string(id) + ".zip");
    initial.links["mod-" + std::to_string(id)] = link_to(id, "Mod " + std::to_string(id));
    ids.push_back(id);
    every.emplace_back(file_hash_body(md5), no_hash_answer());
    every.emplace_back(mod_files_body(id), files_answer({{id + 1, "1.0", 100}}));
  }
  every.insert(every.begin(), {{mods_body(), nodes_answer("mods", {})},
                               {by_uid_body(ids), nodes_answer("modsByUid", {})}});
  const std::string time_up = "the check has run for 1.5 seconds";
  struct Case {
    std::string name;
    std::uint64_t failing_every;  // 0: none fails
  } cases[] = {
      {"slow answers, all of use", 0},
      {"slow answers, one in three a status 500", 3},
  };
  const std::regex some("Nexus: could not check ([0-9]+) of " + std::to_string(kMods) +
                        " local-only mod\\(s\\) \\((.*)\\)\\.");
  const std::regex none("Nexus: could not check for updates \\((.*)\\)\\.");
  for (const Case& c : cases) {
    // A service of its own, whose end waits for every request it took: a
    // request cut off may reach it late, and must not reach the next case's.
    GraphqlStandIn service;
    for (const auto& [request, answer] : every) service.answer(request, answer, kEach);
    if (c.failing_every != 0) service.fail_every(c.failing_every, with_status(500), kEach);
    std::vector<std::string> reasons = {"Nexus request cut off: " + time_up,
                                        "Nexus request not sent: " + time_up};
    if (c.failing_every != 0)
      reasons.push_back("Nexus request failed: " + service.url() + ": status code 500");
    store_links(initial);
    const auto start = std::chrono::steady_clock::now();
    auto summary = check_nexus_updates_within(app, {.time_limit = kTimeLimit});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    EXPECT_EQ(summary->checked, kMods) << c.name;
    EXPECT_EQ(summary->autoLinked, 0u) << c.name;
    EXPECT_EQ(summary->updates, 0u) << c.name;

    // Each request takes the service's time, so no more than these began
    // before the time was up; they are the run's first ones, in order.
    const std::vector<std::string> sent = service.bodies();
    EXPECT_LE(sent.size(), static_cast<std::size_t>(kTimeLimit / kEach) + 1) << c.name;
    for (std::size_t i = 0; i < sent.size() && i < every.size(); ++i)
      EXPECT_EQ(sent[i], every[i].first) << c.name << ": request " << i;
    EXPECT_EQ(service.problems(), std::vector<std::string>{}) << c.name;
    // Far below what the service would take for one request per mod.
    EXPECT_LT(took, kMods * kEach) << c.name;

    // The mods not checked are exactly those whose links were not refreshed.
    std::uint64_t refreshed = 0;
    for (const auto& [id, link] : links().links) refreshed += link.lastCheckedAt.empty() ? 0 : 1;
    std::smatch parts;
    std::string reason;
    if (std::regex_match(summary->message, parts, some)) {
      EXPECT_EQ(std::stoull(parts[1]), kMods - refreshed) << c.name;
      EXPECT_LT(refreshed, kMods) << c.name;
      reason = parts[2];
    } else if (std::regex_match(summary->message, parts, none)) {
      EXPECT_EQ(refreshed, 0u) << c.name;
      reason = parts[1];
    } else {
      ADD_FAILURE() << c.name << ": " << summary->message;
    }
    EXPECT_NE(std::ranges::find(reasons, reason), reasons.end())
        << c.name << ": " << summary->message;
  }
}

// However many mods there are, a service that works is asked about each of
// them, and a failure for one mod alone (a mod not found) leaves that
// mod's link as it was while the others are refreshed.
TEST_F(NexusCheck, AWorkingServiceIsAskedAboutEveryMod) {
  constexpr int kMods = 200;
  std::map<std::string, int> number;  // zip path -> i
  for (int i = 0; i < kMods; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Mod %03d.zip", i);
    number[put_zip(name, zip_of({std::string(name) + ".dll"})).string()] = i;
  }
  // Every 50th unlinked, found by digest and linked to its newest file; by
  // i % 10 of the others: 3 linked and not found, the rest linked, with an
  // update for the odd ones (their newest file is not the one acknowledged).
  const std::string stored_check = "2026-01-01T00:00:00+00:00";
  NexusLinksFile initial;
  std::map<std::string, std::uint64_t> mod_of;  // library id -> Nexus mod id
  std::vector<std::string> expected = {mods_body()};
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  const std::vector<manager::ModEntry> mods = manager::list_mods(app).value();
  for (const manager::ModEntry& mod : mods) {
    const int i = number.at(mod.zipPath);
    const std::uint64_t mod_id = 1000 + i;
    const std::string md5 = md5_file(mod.zipPath).value();
    mod_of[mod.id] = mod_id;
    if (i % 50 == 0) {
      nexus.answer(file_hash_body(md5), hash_answer(mod_id, mod.name, 7));
      nexus.answer(mod_files_body(mod_id), files_answer({{7, "1.0", 100}}));
      // The lookup, the first refresh and the second.
      expected.insert(expected.end(),
                      {file_hash_body(md5), file_hash_body(md5), mod_files_body(mod_id),
                       file_hash_body(md5), mod_files_body(mod_id)});
      continue;
    }
    NexusLink link = link_to(mod_id, mod.name);
    link.acknowledgedFileId = 5;
    link.lastCheckedAt = stored_check;
    initial.links[mod.id] = link;
    nexus.answer(file_hash_body(md5), no_hash_answer());
    nexus.answer(mod_files_body(mod_id), i % 10 == 3 ? graphql_error("Mod not found")
                                                     : files_answer({{5u + i % 2, "1.0", 100}}));
    expected.insert(expected.end(), {file_hash_body(md5), mod_files_body(mod_id)});
  }
  store_links(initial);
  std::vector<std::uint64_t> uids;  // in the order of the links' ids
  for (const auto& [id, mod_id] : mod_of) uids.push_back(mod_id);
  nexus.answer(by_uid_body(uids), nodes_answer("modsByUid", {}));
  expected.push_back(by_uid_body(uids));

  // Some 600 requests: the check's time is put far out, so that a loaded
  // machine does not cut them short.
  auto summary = check_nexus_updates_within(app, {.time_limit = std::chrono::minutes(30)});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (NexusCheckSummary{kMods, 4, 80, 0,
                                         "Nexus: 80 update(s) available; could not check 20 of "
                                         "200 local-only mod(s) (Nexus GraphQL: Mod not found)."}));
  std::vector<std::string> sent = nexus.bodies();
  std::ranges::sort(sent);
  std::ranges::sort(expected);
  EXPECT_EQ(sent, expected);
  const auto stored = links().links;
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kMods));
  for (const auto& [id, link] : stored) {
    const int i = static_cast<int>(mod_of.at(id) - 1000);
    if (i % 10 == 3) {
      EXPECT_EQ(link, initial.links.at(id)) << id;
      continue;
    }
    EXPECT_NE(link.lastCheckedAt, stored_check) << id;
    EXPECT_EQ(link.remoteFileId, i % 50 == 0 ? 7u : 5u + i % 2) << id;
    EXPECT_EQ(link.updateAvailable, i % 2 == 1) << id;
  }
}

TEST_F(NexusCheck, LinksFileFailures) {
  add_mod("Better Boats.zip");
  // Unreadable: the listing fails first, before any request.
  testing_support::write_file(data / "nexus_links.json", "{\"links\":[1]}");
  auto unreadable = check_nexus_updates(app);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Invalid nexus_links.json: ")) << unreadable.error();
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{});

  // Not writable (a link to a folder that does not exist): the run fails
  // with the write's text after its requests.
  std::filesystem::remove(data / "nexus_links.json");
  std::filesystem::create_symlink(tmp / "no-such-folder" / "links.json", data / "nexus_links.json");
  nexus.answer(mods_body(), nodes_answer("mods", {}));
  nexus.answer(file_hash_body(*md5_file(library / "Better Boats.zip")), no_hash_answer());
  EXPECT_EQ(check_nexus_updates(app), std::unexpected("No such file or directory (os error 2)"));
  EXPECT_EQ(nexus.bodies().size(), 2u);
}

}  // namespace
}  // namespace nexus::test
