/*
 * Hashes whole files with OpenSSL and keeps results in one process-wide memo guarded by a mutex.
 * sha256_file asks memo_digest, which compares the file's present identity with the remembered one
 * and calls hash_file when there is no match; the fresh digest is stored only if a second identity
 * check agrees. The mutex covers the map, the counter and the settle times but is not held while a
 * file is read, so two callers may hash the same file at once.
 */
#include "listing/digest.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/platform.h"

namespace catalog {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// Past this many files the memo starts afresh rather than grow without end.
constexpr std::size_t kMemoLimit = 1 << 16;
constexpr std::int64_t kSecond = 1'000'000'000;

// The path is not part of the key, so hard links to one inode share an entry, while SHA-256 and
// MD5 of one file take separate ones.
struct MemoKey {
  std::uint64_t device;
  std::uint64_t inode;
  DigestAlgorithm algorithm;
  bool operator<(const MemoKey& o) const {
    return std::tie(device, inode, algorithm) < std::tie(o.device, o.inode, o.algorithm);
  }
};

struct MemoEntry {
  platform::FileIdentity identity;
  std::string digest;
};

struct Memo {
  std::mutex lock;  // callers are on one thread; the lock keeps a stray one safe
  std::map<MemoKey, MemoEntry> entries;
  std::uint64_t files_read = 0;
  std::int64_t settle_fine_ns = kSecond / 10;
  std::int64_t settle_coarse_ns = 2 * kSecond;
};

Memo& memo() {
  static Memo instance;
  return instance;
}

// Writes the high four bits first: the byte 0xBA becomes "ba".
std::string to_hex(const unsigned char* bytes, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string, DigestError> hash_file(const std::filesystem::path& path,
                                           DigestAlgorithm algorithm) {
  {
    // The inner scope releases the mutex before the slow read. Counting comes before the open, so
    // a file that cannot be opened is counted too.
    std::lock_guard guard(memo().lock);
    ++memo().files_read;
  }
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(DigestError{true, std::move(file.error())});

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_md5();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return std::unexpected(DigestError{false, "Digest could not be started"});
  }
  std::vector<unsigned char> block(kBlockSize);
  std::uint64_t offset = 0;
  for (;;) {
    auto got = file->read_at(offset, block.data(), block.size());
    if (!got) return std::unexpected(DigestError{false, std::move(got.error())});
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *got);
    offset += *got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return to_hex(digest, len);
}

Result<std::string, DigestError> memo_digest(const std::filesystem::path& path,
                                             DigestAlgorithm algorithm) {
  auto before = platform::file_identity(path);
  if (!before) return hash_file(path, algorithm);  // hash_file gives the error text
  MemoKey key{before->device, before->inode, algorithm};
  std::int64_t settle_fine = 0;
  std::int64_t settle_coarse = 0;
  {
    // This block must end before hash_file runs, which locks the same non-recursive mutex and
    // would deadlock. The settle times are copied out for use after the read.
    std::lock_guard guard(memo().lock);
    auto found = memo().entries.find(key);
    if (found != memo().entries.end()) {
      if (found->second.identity == *before) return found->second.digest;
      // The stale entry goes now, since the new digest may not qualify for storing.
      memo().entries.erase(found);
    }
    settle_fine = memo().settle_fine_ns;
    settle_coarse = memo().settle_coarse_ns;
  }

  // Taken before the read, so time spent hashing does not count towards the settle time.
  std::int64_t started = now_ns();
  auto digest = hash_file(path, algorithm);
  if (!digest) return digest;

  auto after = platform::file_identity(path);
  bool whole_seconds = before->changed_ns % kSecond == 0 && before->modified_ns % kSecond == 0;
  std::int64_t settle = whole_seconds ? settle_coarse : settle_fine;
  // With the 100 ms settle time, a read begun at 5.00 s stores the digest of a file last changed
  // at 4.90 s or earlier; for one changed at 4.95 s the digest is returned but not stored.
  if (after && *after == *before && before->changed_ns <= started - settle) {
    std::lock_guard guard(memo().lock);
    if (memo().entries.size() >= kMemoLimit) memo().entries.clear();
    memo().entries[key] = MemoEntry{*before, *digest};
  }
  return digest;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  return sha256_file(path, path);
}

Result<std::string> sha256_file(const std::filesystem::path& path,
                                const std::filesystem::path& named) {
  auto digest = memo_digest(path, DigestAlgorithm::Sha256);
  if (digest) return std::move(*digest);
  if (digest.error().opening) {
    return std::unexpected("Failed to hash '" + platform::path_text(named) +
                           "': " + digest.error().text);
  }
  return std::unexpected(std::move(digest.error().text));
}

bool digest_equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::uint64_t digest_files_read() {
  std::lock_guard guard(memo().lock);
  return memo().files_read;
}

void clear_digest_memo() {
  std::lock_guard guard(memo().lock);
  memo().entries.clear();
}

// Both values become equal, so whole-second file times no longer wait longer. clear_digest_memo
// does not restore the defaults.
void set_digest_memo_settle_time(std::chrono::nanoseconds settle) {
  std::lock_guard guard(memo().lock);
  memo().settle_fine_ns = settle.count();
  memo().settle_coarse_ns = settle.count();
}

}  // namespace catalog
