// File digests against known vectors, and the digest memo on real files.
#include "listing/digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(FileDigest, KnownVectors) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string sha256;
    std::string md5;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      // A million a's crosses many 64 KiB blocks and ends inside one.
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    auto path = tmp / "file";
    write_file(path, c.content);
    catalog::clear_digest_memo();
    EXPECT_EQ(catalog::sha256_file(path).value(), c.sha256);
    EXPECT_EQ(catalog::hash_file(path, catalog::DigestAlgorithm::Md5).value(), c.md5);
  }
}

TEST(FileDigest, Failures) {
  TempDir tmp;
  auto missing = tmp / "missing.zip";
  EXPECT_EQ(catalog::sha256_file(missing).error(),
            "Failed to hash '" + missing.string() + "': No such file or directory (os error 2)");
  auto md5 = catalog::memo_digest(missing, catalog::DigestAlgorithm::Md5);
  ASSERT_FALSE(md5);
  EXPECT_TRUE(md5.error().opening);
  EXPECT_EQ(md5.error().text, "No such file or directory (os error 2)");
}

TEST(DigestCase, ComparisonIgnoresAsciiCaseOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"abcdef01", "ABCDEF01", true},
      {"abcdef01", "abcdef01", true},
      {"abcdef01", " abcdef01", false},
      {"abcdef01", "abcdef0", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog::digest_equals_ignoring_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

class DigestMemo : public ::testing::Test {
 protected:
  // A short settle time, and files written that long ago, let the memo be
  // watched without waiting for the program's own settle time.
  void SetUp() override {
    catalog::clear_digest_memo();
    catalog::set_digest_memo_settle_time(std::chrono::milliseconds(20));
  }
  static void write_settled(const std::filesystem::path& path, std::string_view bytes) {
    write_file(path, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  void TearDown() override { catalog::set_digest_memo_settle_time(std::chrono::milliseconds(100)); }
  // Digest of `path` and whether it was read for it.
  std::pair<std::string, bool> digest(
      const std::filesystem::path& path,
      catalog::DigestAlgorithm algorithm = catalog::DigestAlgorithm::Sha256) {
    auto before = catalog::digest_files_read();
    auto got = catalog::memo_digest(path, algorithm);
    EXPECT_TRUE(got) << got.error().text;
    return {got.value_or(""), catalog::digest_files_read() != before};
  }
  TempDir tmp;
};

TEST_F(DigestMemo, UnchangedFileIsReadOnce) {
  auto path = tmp / "mod.zip";
  write_settled(path, "abc");
  auto first = digest(path);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(digest(path), std::make_pair(first.first, false));
  // Each algorithm is remembered on its own.
  EXPECT_TRUE(digest(path, catalog::DigestAlgorithm::Md5).second);
  EXPECT_FALSE(digest(path, catalog::DigestAlgorithm::Md5).second);
  EXPECT_FALSE(digest(path).second);
}

TEST_F(DigestMemo, ChangedFileIsReadAgain) {
  auto path = tmp / "mod.zip";
  using Change = void (*)(const std::filesystem::path&);
  const std::pair<const char*, Change> changes[] = {
      {"size", [](const std::filesystem::path& p) { write_file(p, "abcd"); }},
      {"same size, new bytes", [](const std::filesystem::path& p) { write_file(p, "xyz"); }},
      {"modification time only",
       [](const std::filesystem::path& p) {
         std::filesystem::last_write_time(
             p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
       }},
      {"replaced by another file",
       [](const std::filesystem::path& p) {
         write_file(p.string() + ".new", "abc");
         std::filesystem::rename(p.string() + ".new", p);
       }},
  };
  for (const auto& [what, change] : changes) {
    write_settled(path, "abc");
    digest(path);
    ASSERT_FALSE(digest(path).second) << what;
    change(path);
    auto want = catalog::hash_file(path, catalog::DigestAlgorithm::Sha256).value();
    EXPECT_EQ(digest(path), std::make_pair(want, true)) << what;
  }
}

TEST_F(DigestMemo, FreshlyChangedFilesAreNotRemembered) {
  // With the program's own settle time, a file written a moment ago is read
  // on every call: a second write within the same clock tick could leave its
  // times as they were.
  catalog::set_digest_memo_settle_time(std::chrono::seconds(60));
  auto path = tmp / "mod.zip";
  write_settled(path, "abc");
  EXPECT_TRUE(digest(path).second);
  EXPECT_TRUE(digest(path).second);
}

}  // namespace
