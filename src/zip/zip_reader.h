// The zip archive reader: the container format is ours, the codecs come from
// libraries (zlib, libbz2, liblzma, libzstd) except Deflate64, decoded by
// deflate64.h.
//
// An archive is opened on a file (or, for tests and fuzzing, on bytes in
// memory); its central directory (ZIP64 included) is read once, then each
// entry can be opened by index, in central-directory order, and streamed.
// Sizes, offsets and checksums come from the central directory; the local
// header is only checked against it, so data descriptors need nothing more.
//
// Error texts are made for the player:
//   "invalid Zip archive: <detail>"      damaged or not a zip at all
//   "unsupported Zip archive: <detail>"  encrypted entry, unknown method
//   "i/o error: <io_error_text>"         the file could not be read (open)
// While an entry's data is streamed, an I/O failure is the plain
// io_error_text, damaged data an "invalid Zip archive: ..." text and a
// checksum mismatch "Invalid checksum".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace zip {

inline constexpr std::string_view kPasswordRequired = "Password required to decrypt file";
inline constexpr std::string_view kMethodNotSupported = "Compression method not supported";
inline constexpr std::string_view kInvalidChecksum = "Invalid checksum";

// Compression methods the reader decodes.
enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
  kAes = 99,  // always encrypted
};

// One central-directory record, decoded.
struct Entry {
  std::string raw_name;  // the name's bytes as stored
  // The name as UTF-8: UTF-8 when flagged so (ill-formed sequences become
  // U+FFFD) or given by an Info-ZIP Unicode path field, else code page 437.
  std::string name;
  // `name` when it stays inside the extraction folder (paths::enclosed_name).
  std::optional<std::string> enclosed_name;
  bool is_dir = false;      // the name ends with '/' or '\'
  bool is_symlink = false;  // made on Unix with a link's file mode
  bool encrypted = false;   // flag bit 0 (or 6), or the AES method
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // absolute, prepended data accounted for
};

namespace detail {
class Source;
class CompressedStream;
class Decoder;
}  // namespace detail

// The decompressed data of one entry. Reads never deliver more than the
// central directory declares; data that runs longer or ends short is an
// error, and the CRC-32 is checked when the end is reached. Must not outlive
// the Archive it came from.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Reads up to `len` bytes; 0 at the end of the data (after the checksum
  // has been verified). After an error every later call gives it again.
  Result<std::size_t> read(void* buf, std::size_t len);

  const Entry& entry() const { return *entry_; }

 private:
  friend class Archive;
  EntryReader(const Entry* entry, std::unique_ptr<detail::CompressedStream> in,
              std::unique_ptr<detail::Decoder> decoder);

  const Entry* entry_;
  std::unique_ptr<detail::CompressedStream> in_;
  std::unique_ptr<detail::Decoder> decoder_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<std::string> failure_;
};

class Archive {
 public:
  // Reads the central directory of the archive in `file`, which the archive
  // keeps open. Refuses ("invalid Zip archive: Overlapping entries") an
  // archive in which two entries share bytes (one local header claimed
  // twice, or data inside another entry's span), the zip-bomb construction,
  // and a directory offset outside the archive.
  static Result<Archive> open(platform::InputFile file);
  // The same over bytes in memory.
  static Result<Archive> open_bytes(std::string bytes);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t index) const { return entries_[index]; }

  // Checks that entry `index` (< size()) can be opened: refuses an encrypted
  // entry ("unsupported Zip archive: Password required to decrypt file") and
  // an unknown method ("unsupported Zip archive: Compression method not
  // supported"), and checks its local header. The header is read once per
  // entry, however often the entry is checked or opened.
  Status check_entry(std::size_t index) const;
  // Opens entry `index` for reading, after the checks of check_entry.
  Result<EntryReader> open_entry(std::size_t index) const;

 private:
  explicit Archive(std::unique_ptr<detail::Source> source);
  static Result<Archive> read_directory(std::unique_ptr<detail::Source> source);

  // Where entry `index`'s data starts, from its checked local header.
  Result<std::uint64_t> data_offset(std::size_t index) const;

  std::unique_ptr<detail::Source> source_;
  std::vector<Entry> entries_;
  // data_offset's answers, 0 until found (data never starts at 0): entries
  // are checked before they are opened, and the header read once serves both.
  mutable std::vector<std::uint64_t> data_offsets_;
};

}  // namespace zip
