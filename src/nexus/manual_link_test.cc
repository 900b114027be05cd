#include "nexus/manual_link.h"

#include <gtest/gtest.h>

#include <functional>

#include "nexus/nexus_test_support.h"

namespace nexus::test {
namespace {

// Repeated here because the source keeps its copy in an unnamed namespace: a change of wording
// must be made in both places.
const std::string kUnparsable = "Could not parse a QuillMarsh Nexus mod ID from that value.";
const std::string kBlank = "Enter a Nexus Mods URL or numeric mod ID.";
// The limit is 2^32, so 4294967295 is the largest id accepted. The id is taken as text and must be
// spelled as the number prints.
std::string out_of_range(const std::string& id) {
  return "Nexus mod ID " + id + " is out of range: Nexus Mods mod IDs are below 4294967296.";
}

// The parser tries a whole number, then the website pattern, then the nxm pattern. So the
// website's 66 wins over an earlier nxm 55, while a website address without digits falls through
// to the nxm link. "-123" is no whole number, yet a link after it still counts.
// 18446744073709551616 does not fit u64 and is unparsable; one less does fit, and so gets as far
// as the range error.
TEST(NexusInput, PastedForms) {
  struct Case {
    std::string input;
    // Holds either the id or the error text, so a single comparison covers successes and refusals.
    Result<std::uint64_t> want;
  } cases[] = {
      {"123", 123},
      {" \t123\n", 123},
      {"\xc2\xa0+123\xe3\x80\x80", 123},  // no-break and ideographic spaces
      {"0", 0},
      {"https://www.nexusmods.com/quillmarsh/mods/456", 456},
      {"HTTPS://WWW.NEXUSMODS.COM/QUILLMARSH/MODS/456", 456},
      {"https://www.nexusmods.com/quillmarsh/mods/456?tab=files&file_id=9", 456},
      {"https://www.nexusmods.com/quillmarsh/mods/456/description", 456},
      {"nexusmods.com/quillmarsh/mods/456", 456},
      {"https://staging.nexusmods.com/quillmarsh/mods/456", 456},
      {"nxm://quillmarsh/mods/789/files/1011?key=abc&expires=99", 789},
      {"NXM://QuillMarsh/mods/789", 789},
      {"https://www.nexusmods.com/quillmarsh/mods/ then nxm://quillmarsh/mods/55", 55},
      {"nxm://quillmarsh/mods/55 https://www.nexusmods.com/quillmarsh/mods/66", 66},
      {"-123 nxm://quillmarsh/mods/55", 55},
      {"-123", std::unexpected(kUnparsable)},
      {"+", std::unexpected(kUnparsable)},
      {"18446744073709551616", std::unexpected(kUnparsable)},
      {"123abc", std::unexpected(kUnparsable)},
      {"mod 123", std::unexpected(kUnparsable)},
      {"\xef\xbc\x91\xef\xbc\x92", std::unexpected(kUnparsable)},  // full-width digits
      {"https://www.nexusmods.com/othergame/mods/456", std::unexpected(kUnparsable)},
      {"https://www.nexusmods.com/quillmarsh/mods/99999999999999999999",
       std::unexpected(kUnparsable)},
      {"https://www.nexusmods.com/quillmarsh/mods/abc", std::unexpected(kUnparsable)},
      {"", std::unexpected(kBlank)},
      {" \t\r\n", std::unexpected(kBlank)},
      // Ids that a mod uid cannot carry.
      {"4294967295", 4294967295u},
      {"4294967296", std::unexpected(out_of_range("4294967296"))},
      {"https://www.nexusmods.com/quillmarsh/mods/18446744073709551615",
       std::unexpected(out_of_range("18446744073709551615"))},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_nexus_mod_input(c.input), c.want) << c.input;
}

TEST(NexusInput, LeadingDigits) {
  EXPECT_EQ(leading_digits("123abc"), "123");
  EXPECT_EQ(leading_digits("abc"), "");
  EXPECT_EQ(leading_digits(""), "");
  // The literal is split so that the hex escape does not take in the digits 2 and 3. The first
  // byte of the full-width digit is not an ASCII digit, so the run ends at once, although plain
  // digits follow.
  EXPECT_EQ(leading_digits("\xef\xbc\x91"
                           "23"),
            "");
  // Two nodes carry id 5; the name shows that the earlier one is taken.
  EXPECT_EQ(find_nexus_node_by_mod_id(
                {{"", "a", "", "", 4, 1}, {"", "b", "", "", 5, 1}, {"", "c", "", "", 5, 1}}, 5)
                .value()
                .name,
            "b");
  EXPECT_EQ(find_nexus_node_by_mod_id({{"", "a", "", "", 4, 1}}, 5), std::nullopt);
}

// The library lists Better Boats.zip as better-boats, the id which these tests link and unlink.
class NexusManualLink : public NexusTest {
 protected:
  std::filesystem::path zip;
  // The digest of the zip as written; the hash request's body is built from it, so the canned
  // answers must use the same value.
  std::string md5;

  void SetUp() override {
    NexusTest::SetUp();
    zip = put_zip("Better Boats.zip", zip_of({"Boats.dll"}));
    md5 = md5_file(zip).value();
  }

  // The service knows mod 456 with two main files; the zip is file 20 or unknown.
  void serve_mod_456(std::uint64_t zip_file) {
    nexus.answer(by_uid_body({456}),
                 nodes_answer("modsByUid", {node_json(456, "Better Boats (Nexus)", "2.0")}));
    // Zero stands for a digest the service does not know, which leaves matchedFileId at 0.
    nexus.answer(file_hash_body(md5),
                 zip_file ? hash_answer(456, "Better Boats (Nexus)", zip_file) : no_hash_answer());
    // File 30 is the newer of the two and becomes the link's remoteFileId.
    nexus.answer(mod_files_body(456), files_answer({{20, "1.0", 1000}, {30, "2.0", 2000}}));
  }
};

TEST_F(NexusManualLink, LinksRefreshesAndAnswersTheEntry) {
  serve_mod_456(20);
  auto linked = link_nexus_mod(app, "better-boats",
                               "  https://www.nexusmods.com/quillmarsh/mods/456?tab=files ");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->nexusLinked);
  EXPECT_EQ(linked->nexusModId, 456u);
  EXPECT_EQ(linked->nexusUrl, "https://www.nexusmods.com/quillmarsh/mods/456");
  EXPECT_EQ(linked->nexusName, "Better Boats (Nexus)");
  EXPECT_EQ(linked->nexusVersion, "2.0");
  // The zip is the older file: an update shows at once.
  EXPECT_TRUE(linked->nexusUpdateAvailable);
  // The mod is looked up before the refresh asks for the digest and then the files, with one
  // request for each.
  EXPECT_EQ(nexus.bodies(), (std::vector<std::string>{by_uid_body({456}), file_hash_body(md5),
                                                      mod_files_body(456)}));

  // Read back from the stored file. File 30 is acknowledged, yet the update shows, because the
  // digest matched 20: both ids are nonzero and they differ.
  NexusLink link = links().links.at("better-boats");
  EXPECT_EQ(link.linkSource, "manual");
  EXPECT_EQ(link.matchedFileId, 20u);
  EXPECT_EQ(link.trackedFileId, 20u);
  EXPECT_EQ(link.acknowledgedFileId, 30u);
  EXPECT_EQ(link.remoteFileId, 30u);
  EXPECT_EQ(link.remoteUpdatedAt, "2026-03-01T10:00:00Z");

  // Linking again replaces the link whole; an unknown zip shows no update.
  NexusLinksFile file = links();
  // 77 belongs to neither served file, so if the old link were merged into the new one, it would
  // show up in the checks below.
  file.links["better-boats"].trackedFileId = 77;
  file.links["better-boats"].acknowledgedFileId = 77;
  store_links(file);
  serve_mod_456(0);
  auto again = link_nexus_mod(app, "better-boats", "456");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->nexusUpdateAvailable);
  link = links().links.at("better-boats");
  EXPECT_EQ(link.trackedFileId, 0u);
  EXPECT_EQ(link.acknowledgedFileId, 30u);
  EXPECT_EQ(link.matchedFileId, 0u);
}

// With no files remoteFileId stays 0, so the acknowledged id is 0 too and no update can be
// flagged.
TEST_F(NexusManualLink, ModWithoutFilesIsLinkedBare) {
  nexus.answer(by_uid_body({8}), nodes_answer("modsByUid", {node_json(8, "Empty")}));
  nexus.answer(file_hash_body(md5), no_hash_answer());
  nexus.answer(mod_files_body(8), files_answer({}));
  auto linked = link_nexus_mod(app, "better-boats", "nxm://quillmarsh/mods/8");
  ASSERT_TRUE(linked) << linked.error();
  NexusLink bare;
  bare.nexusModId = 8;
  bare.nexusName = "Empty";
  bare.linkSource = "manual";
  // Comparing the whole link shows that the refresh left the other fields at their defaults.
  EXPECT_EQ(links().links.at("better-boats"), bare);
  EXPECT_EQ(linked->nexusVersion, "");
  EXPECT_FALSE(linked->nexusUpdateAvailable);
}

TEST_F(NexusManualLink, RefusalsAndFailuresLeaveTheFileAlone) {
  put_zip("Catalog Boat.zip", zip_of({"Cat.dll"}));
  // Gives the second mod a catalogue id that is not empty, which is what link_nexus_mod refuses.
  claim_by_catalog({"catalog-boat"});
  // A previous link of the mod, which every failure must leave as it was.
  NexusLinksFile before;
  before.links["better-boats"] = {.nexusModId = 3,
                                  .nexusName = "Old",
                                  .trackedVersion = "",
                                  .trackedUpdatedAt = "",
                                  .trackedFileId = 11,
                                  .acknowledgedFileId = 11,
                                  .localMd5 = "",
                                  .matchedFileId = 0,
                                  .remoteVersion = "",
                                  .remoteUpdatedAt = "",
                                  .remoteFileId = 11,
                                  .updateAvailable = false,
                                  .lastCheckedAt = "",
                                  .linkSource = "md5"};
  store_links(before);
  // Kept as text, so that a rewrite which only changed the formatting would be noticed too.
  const std::string text = links_text();

  // The answer holds a node, but with id 457: the node must be matched by id and not just taken
  // from the front.
  nexus.answer(by_uid_body({456}), nodes_answer("modsByUid", {node_json(457, "Neighbour")}));
  // Zero passes the parser and is turned down only because the service returns no node for it.
  nexus.answer(by_uid_body({0}), nodes_answer("modsByUid", {}));
  nexus.answer(by_uid_body({500}), with_status(503));
  nexus.answer(by_uid_body({501}), graphql_error("rate limited"));
  // Mod 502 is found, so this case gets past the lookup and fails inside the refresh, the last
  // step before the link is stored.
  nexus.answer(by_uid_body({502}), nodes_answer("modsByUid", {node_json(502, "Five")}));
  nexus.answer(file_hash_body(md5), graphql_error("hash lookup down"));
  struct Case {
    std::string id, input, error;
  } cases[] = {
      {"no-such-mod", "456", "Mod 'no-such-mod' not found"},
      {"catalog-boat", "456",
       "This mod is on the QuillMarsh catalog. Use Update instead of Nexus."},
      {"better-boats", " ", kBlank},
      {"better-boats", "boats please", kUnparsable},
      {"better-boats", "4294967296", out_of_range("4294967296")},
      {"better-boats", "456", "Nexus mod 456 was not found for QuillMarsh."},
      {"better-boats", "0", "Nexus mod 0 was not found for QuillMarsh."},
      {"better-boats", "500", "Nexus request failed: " + nexus.url() + ": status code 503"},
      {"better-boats", "501", "Nexus GraphQL: rate limited"},
      {"better-boats", "502", "Nexus GraphQL: hash lookup down"},
  };
  for (const Case& c : cases) {
    auto linked = link_nexus_mod(app, c.id, c.input);
    // An unexpected success reads as "linked" and so fails the comparison without touching an
    // absent error.
    EXPECT_EQ(linked ? std::string("linked") : linked.error(), c.error) << c.id << " " << c.input;
    EXPECT_EQ(links_text(), text) << c.input;
  }
  // Refusals before the lookup send nothing.
  EXPECT_EQ(nexus.bodies(), (std::vector<std::string>{by_uid_body({456}), by_uid_body({0}),
                                                      by_uid_body({500}), by_uid_body({501}),
                                                      by_uid_body({502}), file_hash_body(md5)}));
}

// The library is listed again after the save: what goes wrong there is the
// answer, and the link stays saved.
TEST_F(NexusManualLink, AFailingListingAfterTheSaveKeepsTheLink) {
  struct Case {
    std::string name;
    // Runs after the first listing and the digest have succeeded, so only the listing after the
    // save meets the damage. The broken registry text is 9 characters long, hence column 9 in the
    // expected error.
    std::function<void()> meanwhile;  // while the last request waits
    std::string error;
  } cases[] = {
      {"zip gone", [&] { std::filesystem::remove(zip); }, "Mod missing after link"},
      {"registry damaged",
       [&] { testing_support::write_file(data / "registry.json", "{\"mods\":["); },
       "EOF while parsing a list at line 1 column 9"},
  };
  for (const Case& c : cases) {
    // Each case starts from a whole library and no links, since the case before it deleted the zip
    // or damaged the registry.
    zip = put_zip("Better Boats.zip", zip_of({"Boats.dll"}));
    testing_support::write_file(data / "registry.json", "{\"mods\":[]}");
    store_links({});
    serve_mod_456(20);
    // The files request is the last one before the save, which makes it the point to interfere.
    nexus.on_request([&](const std::string& body) {
      if (body == mod_files_body(456)) c.meanwhile();
    });
    auto linked = link_nexus_mod(app, "better-boats", "456");
    // The hook refers to the current case, so it is taken off before the checks and the next
    // round.
    nexus.on_request(nullptr);
    EXPECT_EQ(linked ? std::string("linked") : linked.error(), c.error) << c.name;
    ASSERT_TRUE(links().links.contains("better-boats")) << c.name;
    // File 30 shows that the link saved was the refreshed one.
    EXPECT_EQ(links().links.at("better-boats").remoteFileId, 30u) << c.name;
  }
}

TEST_F(NexusManualLink, AnEmptyCatalogIdDoesNotCount) {
  // A catalogue entry without an id, matched by the zip's digest.
  catalog::CatalogMod unnamed;
  unnamed.sha256 = catalog::sha256_file(zip).value();
  catalog::store_cached_catalog({.mods = {unnamed}, .app = std::nullopt});
  // Guards the premise: the id must be present but empty. If the catalogue entry had not matched,
  // the link would succeed without testing the empty case.
  ASSERT_EQ(entry("better-boats").catalogId, "");
  // The zip is the newest file, so the matched and remote ids are both 30 and no update shows.
  serve_mod_456(30);
  auto linked = link_nexus_mod(app, "better-boats", "456");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->nexusLinked);
  EXPECT_FALSE(linked->nexusUpdateAvailable);
}

TEST_F(NexusManualLink, Unlink) {
  put_zip("Other.zip", zip_of({"Other.dll"}));
  // No file yet: unlinking an unlinked mod writes one without links.
  auto plain = unlink_nexus_mod(app, "other");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->nexusLinked);
  EXPECT_EQ(links_text(), "{\n  \"links\": {}\n}");

  NexusLinksFile file;
  // Two links are stored, one for a listed mod and one for an id without a zip, so that each
  // removal can be seen to leave the other alone.
  file.links["better-boats"].nexusModId = 4;
  file.links["better-boats"].nexusName = "B";
  file.links["gone-mod"].nexusModId = 5;
  file.links["gone-mod"].nexusName = "G";
  store_links(file);
  EXPECT_TRUE(entry("better-boats").nexusLinked);
  auto unlinked = unlink_nexus_mod(app, "better-boats");
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_FALSE(unlinked->nexusLinked);
  EXPECT_EQ(unlinked->nexusUrl, std::nullopt);

  // An id that the library does not list loses its stale link all the same.
  auto gone = unlink_nexus_mod(app, "gone-mod");
  EXPECT_EQ(gone, std::unexpected(std::string("Mod missing after unlink")));
  EXPECT_FALSE(links().links.contains("gone-mod"));

  // A listing that fails after the removal answers its error, with the file
  // rewritten; one that fails to load the links changes nothing.
  store_links(file);
  // The link is removed before the library is listed, so a damaged registry spoils only the
  // answer.
  testing_support::write_file(data / "registry.json", "{\"mods\":[");
  auto no_registry = unlink_nexus_mod(app, "better-boats");
  ASSERT_FALSE(no_registry);
  EXPECT_TRUE(no_registry.error().starts_with("EOF while parsing")) << no_registry.error();
  EXPECT_FALSE(links().links.contains("better-boats"));
  EXPECT_TRUE(links().links.contains("gone-mod"));
  // The registry is mended first, so that the next failure can come only from the links file.
  testing_support::write_file(data / "registry.json", "{\"mods\":[]}");

  testing_support::write_file(data / "nexus_links.json", "{\"links\":null}");
  auto broken = unlink_nexus_mod(app, "better-boats");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Invalid nexus_links.json: ")) << broken.error();
  // Loading fails before anything is written, so the unreadable file keeps its exact content.
  EXPECT_EQ(testing_support::read_file(data / "nexus_links.json"), "{\"links\":null}");
  // Unlinking works on local files alone and sends the service nothing.
  EXPECT_EQ(nexus.bodies(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nexus::test
