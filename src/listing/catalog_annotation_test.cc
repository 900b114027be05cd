// Annotating library entries from a catalogue placed in the cache by the
// test, against real zip files.
#include "listing/catalog_annotation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "testing.h"

namespace {

using catalog::CatalogFile;
using catalog::CatalogMod;
using manager::ModEntry;
using testing_support::TempDir;
using testing_support::write_file;

// SHA-256 of the three bytes "abc", which mod() writes into its zips, so an entry carrying this
// digest counts as up to date.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Goes through unsigned char because std::toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Filled by position, so the values must follow CatalogMod's declaration order: "9.9" is
// latestVersion, the first "" is changelog, 3 is sizeBytes and the last "" is publishedAt.
CatalogMod entry(std::string id, std::string sha256, std::string name = "Catalog Name") {
  return {id, name, "9.9", "", id + ".zip", sha256, 3, "https://example.invalid/" + id, ""};
}

class Annotation : public ::testing::Test {
 protected:
  // The cache slot outlives each test, so a catalogue stored by an earlier test would still be
  // there without this reset.
  void SetUp() override {
    catalog::reset_catalog_cache();
    catalog::clear_digest_memo();
    // Every read is counted: nothing here is old enough to be remembered.
    catalog::set_digest_memo_settle_time(std::chrono::hours(1));
    // Taken as a baseline, because the counter is not set back to zero here; reads() subtracts it.
    reads_before = catalog::digest_files_read();
  }
  // Files read whole for a digest since the test began.
  std::uint64_t reads() const { return catalog::digest_files_read() - reads_before; }
  std::uint64_t reads_before = 0;
  // The settle time is not a member of the fixture, so the hour set in SetUp would otherwise carry
  // over into later tests.
  void TearDown() override { catalog::set_digest_memo_settle_time(std::chrono::milliseconds(100)); }

  // A library entry for a zip holding "abc" (or nothing on disk).
  ModEntry mod(std::string id, std::string zip_file, std::string name = "Some Name",
               bool on_disk = true) {
    ModEntry m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.zipFile = std::move(zip_file);
    // With on_disk false the path still points into tmp but no file is created, which makes
    // hashing fail while the id, name and stem stages still work.
    m.zipPath = (tmp / m.zipFile).string();
    if (on_disk) write_file(m.zipPath, "abc");
    return m;
  }
  TempDir tmp;
};

// Relies on SetUp having emptied the slot: a null catalogue ends the call before any digest is
// asked for.
TEST_F(Annotation, NothingCachedChangesNothingAndReadsNothing) {
  std::vector<ModEntry> mods{mod("a", "a.zip")};
  auto before = mods;
  catalog::apply_catalog_to_mods(mods);
  EXPECT_EQ(mods, before);
  EXPECT_EQ(reads(), 0u);
}

// An empty catalogue is not the same as none. The id and stem loops find nothing, and the digest
// stage fetches the digest before it looks at any mod, so two zips cost two reads.
TEST_F(Annotation, CatalogWithoutModsHashesEachZipOnce) {
  catalog::store_cached_catalog({});
  std::vector<ModEntry> mods{mod("a", "a.zip"), mod("b", "b.zip")};
  auto before = mods;
  catalog::apply_catalog_to_mods(mods);
  EXPECT_EQ(mods, before);
  EXPECT_EQ(reads(), 2u);
}

TEST_F(Annotation, MatchStagesAndUpdateFlag) {
  struct Case {
    const char* what;
    ModEntry mod;
    std::vector<CatalogMod> catalog;
    std::optional<std::string> want_id;  // none: no match
    bool want_update;
  };
  // "00" can never equal a real digest, so a match on such an entry must come from the id, name or
  // stem and must raise the update flag. For example, "My_Mod.v2.zip" has the stem "My_Mod.v2",
  // whose slug "my-mod-v2" matches while "00" differs, giving true.
  const Case cases[] = {
      {"id, same file",
       mod("cool", "cool.zip"),
       {entry("other", "00"), entry("cool", kAbcDigest)},
       "cool",
       false},
      {"id, other file", mod("cool", "cool.zip"), {entry("cool", "00")}, "cool", true},
      {"id, upper-case digest",
       mod("cool", "cool.zip"),
       {entry("cool", upper(kAbcDigest))},
       "cool",
       false},
      {"id, digest with white space",
       mod("cool", "cool.zip"),
       {entry("cool", " " + kAbcDigest)},
       "cool",
       true},
      {"name slug",
       mod("x", "x.zip", "Cool Mod!"),
       {entry("cool-mod", kAbcDigest)},
       "cool-mod",
       false},
      {"zip stem slug", mod("x", "My_Mod.v2.zip"), {entry("my-mod-v2", "00")}, "my-mod-v2", true},
      {"digest only",
       mod("x", "x.zip"),
       {entry("y", "00"), entry("z", upper(kAbcDigest))},
       "z",
       false},
      {"digest with white space matches nothing",
       mod("x", "x.zip"),
       {entry("z", kAbcDigest + "\n")},
       std::nullopt,
       false},
      {"nothing alike", mod("x", "x.zip"), {entry("y", "00")}, std::nullopt, false},
      {"same id twice: the first",
       mod("a", "a.zip"),
       {entry("a", "00", "First"), entry("a", kAbcDigest, "Second")},
       "a",
       true},
      {"a digest match loses to a later id match",
       mod("a", "a.zip"),
       {entry("z", kAbcDigest), entry("a", "00")},
       "a",
       true},
      {"a digest match loses to a later stem match",
       mod("x", "b.zip"),
       {entry("z", kAbcDigest), entry("b", "00")},
       "b",
       true},
      {"stage 1 before stage 2",
       mod("x", "b.zip", "Named"),
       {entry("b", "00"), entry("named", kAbcDigest)},
       "named",
       false},
      {"unreadable zip after an id match",
       mod("gone", "gone.zip", "N", false),
       {entry("gone", kAbcDigest)},
       "gone",
       true},
      {"unreadable zip, digest stage",
       mod("x", "gone.zip", "N", false),
       {entry("y", kAbcDigest)},
       std::nullopt,
       false},
  };
  // Each store replaces the whole catalogue, so no mods from the previous case remain.
  for (const Case& c : cases) {
    CatalogFile file;
    file.mods = c.catalog;
    catalog::store_cached_catalog(file);
    std::vector<ModEntry> mods{c.mod};
    catalog::apply_catalog_to_mods(mods);
    EXPECT_EQ(mods[0].catalogId, c.want_id) << c.what;
    EXPECT_EQ(mods[0].catalogUpdateAvailable, c.want_update) << c.what;
    if (c.want_id) {
      // Looks up the first mod with the wanted id, as find_match does. With the id "a" listed
      // twice the expected name is "First", which the id alone could not tell apart.
      const CatalogMod* used = nullptr;
      for (const CatalogMod& m : c.catalog) {
        if (m.id == *c.want_id) {
          used = &m;
          break;
        }
      }
      EXPECT_EQ(mods[0].catalogName, used->name) << c.what;
      EXPECT_EQ(mods[0].catalogVersion, "9.9") << c.what;
    } else {
      // Compares the whole entry, so an unmatched mod must keep every field, not just an empty
      // catalogId.
      EXPECT_EQ(mods[0], c.mod) << c.what;
    }
  }
}

TEST_F(Annotation, EachZipIsReadOncePerListing) {
  // A digest-stage match needs the digest twice (to match and to compare);
  // an id match once; an unmatched entry once.
  CatalogFile file;
  // "listed" matches by id, "x" only by digest, and "y" by nothing, so one call covers all three
  // paths at one read each: 3 in total.
  file.mods = {entry("listed", "00"), entry("other", kAbcDigest)};
  catalog::store_cached_catalog(file);
  std::vector<ModEntry> mods{mod("listed", "listed.zip"), mod("x", "x.zip"), mod("y", "y.zip")};
  // Must come after mod(), which has just written "abc" to y.zip; with that content y would match
  // "other" by digest.
  write_file(tmp / "y.zip", "not abc");
  catalog::apply_catalog_to_mods(mods);
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(mods[1].catalogId, "other");
  EXPECT_FALSE(mods[2].catalogId);
}

TEST_F(Annotation, RepeatedListingsOfUnchangedZipsUseTheMemo) {
  // Overrides the hour from SetUp so that digests of freshly written zips can be remembered.
  catalog::set_digest_memo_settle_time(std::chrono::nanoseconds(0));
  catalog::store_cached_catalog({});
  std::vector<ModEntry> mods{mod("a", "a.zip"), mod("b", "b.zip")};
  catalog::apply_catalog_to_mods(mods);
  EXPECT_EQ(reads(), 2u);
  catalog::apply_catalog_to_mods(mods);
  // reads() counts from the start of the test, so an unchanged 2 means the second listing read no
  // file.
  EXPECT_EQ(reads(), 2u);
}

}  // namespace
