// Whole-file digests (SHA-256 for the catalogue, MD5 for Nexus matching),
// read in 64 KiB blocks and written as lower-case hex, and the process-wide
// digest memo that keeps the library listing from hashing an unchanged zip
// again.
//
// The memo is keyed by (device, inode, algorithm) and holds the digest with
// the file's size and its modification and change times (nanoseconds) as
// they were when it was made. Every write to a file moves its change time
// (and a rename or copy over it gives a new inode), so while all five marks
// are equal the file holds the bytes that were hashed and the remembered
// digest is the one hashing would give again. Two guards keep that true
// where file times are coarse:
//   - a digest is remembered only when the file's marks were the same before
//     and after it was read (a file written meanwhile is not remembered);
//   - a digest is remembered only when the file's last change lies clearly
//     before the read began (100 ms; 2 s when the file system keeps whole
//     seconds), so that a later write within the same clock tick, which
//     would leave the times as they were, cannot follow a remembered read.
// Errors are never remembered.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace catalog {

enum class DigestAlgorithm { Sha256, Md5 };

// A failed digest: where it failed and the I/O error's text.
struct DigestError {
  bool opening = false;  // the file could not be opened (else a read failed)
  std::string text;
};

// The digest of the whole file, read afresh (no memo).
Result<std::string, DigestError> hash_file(const std::filesystem::path& path,
                                           DigestAlgorithm algorithm);

// The digest of the whole file, from the memo when the file is unchanged
// since it was last hashed, else read afresh (and remembered when it may be).
Result<std::string, DigestError> memo_digest(const std::filesystem::path& path,
                                             DigestAlgorithm algorithm);

// SHA-256 of a whole file as 64 lower-case hex digits (through the memo).
// Errors: "Failed to hash '<path>': <I/O error>" when the file cannot be
// opened; the I/O error's own text when a read fails.
Result<std::string> sha256_file(const std::filesystem::path& path);
// As sha256_file, with `named` in place of `path` in its text: for a file
// read under a temporary name until it takes its own.
Result<std::string> sha256_file(const std::filesystem::path& path,
                                const std::filesystem::path& named);

// True when two hex digests are equal once ASCII upper-case letters are read
// as lower-case (different lengths are never equal).
bool digest_equals_ignoring_case(std::string_view a, std::string_view b);

// ---- For tests and benchmarks --------------------------------------------------

// How many times a file has been opened to be hashed in this process.
std::uint64_t digest_files_read();
// Forgets every remembered digest.
void clear_digest_memo();
// Replaces both settle times (how long ago a file's last change must lie
// before its digest is remembered). Tests set zero to observe the memo on
// files they have just written.
void set_digest_memo_settle_time(std::chrono::nanoseconds settle);

}  // namespace catalog
