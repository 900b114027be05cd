// Internals shared by the reader and its codecs: where archive bytes come
// from, the bounded stream of one entry's compressed bytes, and the decoder
// interface each compression method implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace zip::detail {

// "invalid Zip archive: <detail>" and "unsupported Zip archive: <detail>".
std::string damaged(std::string_view detail);
std::string unsupported(std::string_view detail);
// A decoder that could not get its memory (a set-up failure, not damage):
// "out of memory: the <codec> decoder could not get its memory".
std::string out_of_memory(std::string_view codec);

// The archive's bytes: an open file or a buffer in memory.
class Source {
 public:
  explicit Source(platform::InputFile file);
  explicit Source(std::string bytes);

  std::uint64_t size() const { return size_; }
  // Reads up to `len` bytes at `offset`; fewer only at the end. Errors are
  // the plain io_error_text. Small reads of a file are served from a window
  // of the bytes after them, read once: an archive of thousands of small
  // entries is read in a few large reads, not two for each entry. Safe to
  // call from several threads at once: the window is shared under a lock.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len) const;

 private:
  std::optional<platform::InputFile> file_;
  std::string bytes_;
  std::uint64_t size_ = 0;
  mutable std::mutex window_mutex_;  // guards the three below
  mutable std::unique_ptr<std::uint8_t[]> window_;
  mutable std::uint64_t window_pos_ = 0;
  mutable std::size_t window_len_ = 0;
};

// The compressed bytes of one entry, read from the source in large blocks and
// never past the entry's declared compressed size.
class CompressedStream {
 public:
  CompressedStream(const Source* source, std::uint64_t offset, std::uint64_t length);

  // The unread bytes of the current block, reading the next block when it is
  // used up; empty once the entry's bytes are all consumed.
  Result<std::span<const std::uint8_t>> peek() {
    if (pos_ < len_) return std::span<const std::uint8_t>(buf_.get() + pos_, len_ - pos_);
    return fill();
  }
  void consume(std::size_t n) { pos_ += n; }

 private:
  Result<std::span<const std::uint8_t>> fill();

  const Source* source_;
  std::uint64_t offset_;     // of the next block in the source
  std::uint64_t remaining_;  // bytes not yet read from the source
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0, pos_ = 0, len_ = 0;
};

// One compression method's decoder.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decompresses up to `len` (> 0) bytes into `out`, returning how many; 0
  // only once the compressed stream has ended. Damage gives an "invalid Zip
  // archive: ..." text, I/O errors the stream's text, a decoder that cannot
  // get its memory out_of_memory().
  virtual Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) = 0;
};

// A decoder for `entry`'s method, or none when the method is not supported.
std::unique_ptr<Decoder> make_decoder(const Entry& entry);
// True when make_decoder has a decoder for `method`.
bool decodes(std::uint16_t method);

}  // namespace zip::detail
