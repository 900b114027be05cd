/*
 * Turns the compressed bytes of one Zip entry into plain bytes. Source reads at any offset from a
 * file or an in-memory string, CompressedStream walks one entry's range of it block by block, and
 * make_decoder() picks the Decoder for the entry's method. A decoder's read() peeks at the current
 * block, lets its library take what it needs and consumes just that much, so the next read()
 * carries on at the right byte. It may return fewer bytes than asked for; 0 marks the end, and
 * failures come back as message text.
 */
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "zip/deflate64.h"
#include "zip/stream.h"

namespace zip::detail {

std::string damaged(std::string_view detail) {
  return "invalid Zip archive: " + std::string(detail);
}
std::string unsupported(std::string_view detail) {
  return "unsupported Zip archive: " + std::string(detail);
}
// Carries no "invalid Zip archive" prefix, so a shortage of memory is not reported as damage to
// the archive.
std::string out_of_memory(std::string_view codec) {
  return "out of memory: the " + std::string(codec) + " decoder could not get its memory";
}

// The size is taken from the member, because the parameter has already been moved from.
Source::Source(platform::InputFile file) : file_(std::move(file)) { size_ = file_->size(); }
Source::Source(std::string bytes) : bytes_(std::move(bytes)) { size_ = bytes_.size(); }

namespace {
constexpr std::size_t kWindowSize = 256 * 1024;
constexpr std::size_t kLargeRead = kWindowSize / 4;  // read straight into the caller's buffer
}  // namespace

// Returns fewer than `len` bytes only near the end of the data, or when the file itself reads
// short, and 0 at or past the end.
Result<std::size_t> Source::read_at(std::uint64_t offset, void* buf, std::size_t len) const {
  if (file_) {
    // Large reads skip both the window and its lock, so they neither wait for other readers nor
    // evict what small reads have cached.
    if (len >= kLargeRead) return file_->read_at(offset, buf, len);
    // The method is const but moves the shared window, so the lock must be held from the range
    // check until the bytes are copied out.
    std::lock_guard lock(window_mutex_);
    // Testing `offset < window_pos_` first keeps the unsigned subtraction from wrapping. With a
    // window of 1000 bytes at 5000, a read of 100 at 5950 would need 1050 bytes, so the window is
    // reloaded to start at 5950.
    if (offset < window_pos_ || offset - window_pos_ + len > window_len_) {
      if (offset >= size_) return 0;
      if (!window_) window_ = std::make_unique<std::uint8_t[]>(kWindowSize);
      // Emptied before the read, so that a failed read cannot leave the old position and length
      // describing overwritten bytes.
      window_len_ = 0;
      Result<std::size_t> n = file_->read_at(offset, window_.get(), kWindowSize);
      if (!n) return n.failure();
      window_pos_ = offset;
      window_len_ = *n;
    }
    // Here the window starts at or before `offset` and holds all `len`
    // bytes, or starts at `offset` and ends with the file.
    std::size_t at = static_cast<std::size_t>(offset - window_pos_);
    std::size_t n = std::min(len, window_len_ - at);
    if (n > 0) std::memcpy(buf, window_.get() + (offset - window_pos_), n);
    return n;
  }
  if (offset >= size_) return 0;
  // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off where
  // size_t is 32 bits.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset));
  std::memcpy(buf, bytes_.data() + offset, n);
  return n;
}

namespace {
// Large blocks keep system calls few; small entries get a block of their size.
constexpr std::size_t kBlockSize = 256 * 1024;
// Caps what a crafted LZMA/XZ header can make the decoder allocate; the
// largest presets of the common archivers ask for 64 MiB.
constexpr std::uint64_t kLzmaMemoryLimit = 256ull << 20;
constexpr std::string_view kTruncated = "compressed data ends early";
}  // namespace

CompressedStream::CompressedStream(const Source* source, std::uint64_t offset, std::uint64_t length)
    : source_(source), offset_(offset), remaining_(length) {}

// Replaces the current block with the next one, so spans from an earlier call no longer hold their
// old bytes. An empty span means the entry's range is used up, which the decoders read as the end
// of input.
Result<std::span<const std::uint8_t>> CompressedStream::fill() {
  pos_ = len_ = 0;
  if (remaining_ == 0) return std::span<const std::uint8_t>();
  if (!buf_) {
    // The capacity is fixed by the first call and suits all later ones, as `remaining_` only
    // shrinks: a 600 KiB entry is read as 256, 256 and 88 KiB.
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kBlockSize));
    buf_ = std::make_unique<std::uint8_t[]>(capacity_);
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, capacity_));
  Result<std::size_t> n = source_->read_at(offset_, buf_.get(), want);
  if (!n) return n.failure();
  // The archive was checked to hold the entry's bytes; a shorter file now
  // means it changed under us.
  if (*n == 0) return std::unexpected(damaged("unexpected end of file"));
  // Advances by what was really read, so a short read just makes a smaller block and the next call
  // continues from there.
  offset_ += *n;
  remaining_ -= *n;
  len_ = *n;
  return std::span<const std::uint8_t>(buf_.get(), len_);
}

namespace {

class StoredDecoder : public Decoder {
 public:
  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    auto chunk = in.peek();
    if (!chunk) return chunk.failure();
    // Copies from one block at most, so a read that spans two blocks returns short. At the end of
    // the entry the block is empty and the result is 0.
    std::size_t n = std::min(len, chunk->size());
    if (n > 0) std::memcpy(out, chunk->data(), n);
    in.consume(n);
    return n;
  }
};

class InflateDecoder : public Decoder {
 public:
  // Negative window bits select raw deflate, without the zlib header and checksum, which is how
  // Zip stores it. A constructor cannot return a failure, so the code is kept in `init_` for
  // read() to report.
  InflateDecoder() : init_(inflateInit2(&z_, -MAX_WBITS)) {}
  ~InflateDecoder() override {
    if (init_ == Z_OK) inflateEnd(&z_);
  }

  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    if (init_ == Z_MEM_ERROR) return std::unexpected(out_of_memory("Deflate"));
    if (init_ != Z_OK)
      return std::unexpected("the Deflate decoder could not start (zlib error " +
                             std::to_string(init_) + ")");
    if (ended_) return 0;
    z_.next_out = out;
    // zlib counts in 32 bits; without the cap, a length of exactly 4 GiB would be cast to 0.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
    // Repeats until there is output, the stream ends or something fails, since a block may yield
    // no bytes yet and returning 0 would look like the end.
    for (;;) {
      auto chunk = in.peek();
      if (!chunk) return chunk.failure();
      uInt avail = static_cast<uInt>(std::min<std::size_t>(chunk->size(), 1u << 30));
      z_.next_in = const_cast<Bytef*>(chunk->data());
      z_.avail_in = avail;
      int rc = inflate(&z_, Z_NO_FLUSH);
      in.consume(avail - z_.avail_in);
      std::size_t produced = static_cast<std::size_t>(z_.next_out - out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc == Z_MEM_ERROR) return std::unexpected(out_of_memory("Deflate"));
      // Z_BUF_ERROR only says that no progress was possible, not that the data is bad; the checks
      // below tell whether the input has run out.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(damaged(z_.msg ? z_.msg : "corrupt deflate stream"));
      // Must come before the truncation check: zlib can still hold output when the input is empty,
      // and that is delivered first.
      if (produced > 0) return produced;
      if (avail == 0) return std::unexpected(damaged(kTruncated));
    }
  }

 private:
  // Declared before `init_` because members are initialised in this order, and inflateInit2 needs
  // the zeroed struct.
  z_stream z_{};
  int init_;
  bool ended_ = false;
};

class Bzip2Decoder : public Decoder {
 public:
  Bzip2Decoder() : init_(BZ2_bzDecompressInit(&bz_, 0, 0)) {}
  ~Bzip2Decoder() override {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&bz_);
  }

  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    if (init_ == BZ_MEM_ERROR) return std::unexpected(out_of_memory("bzip2"));
    if (init_ != BZ_OK)
      return std::unexpected("the bzip2 decoder could not start (bzip2 error " +
                             std::to_string(init_) + ")");
    if (ended_) return 0;
    bz_.next_out = reinterpret_cast<char*>(out);
    bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30));
    for (;;) {
      auto chunk = in.peek();
      if (!chunk) return chunk.failure();
      unsigned avail = static_cast<unsigned>(chunk->size());
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk->data()));
      bz_.avail_in = avail;
      int rc = BZ2_bzDecompress(&bz_);
      in.consume(avail - bz_.avail_in);
      std::size_t produced = static_cast<std::size_t>(bz_.next_out - reinterpret_cast<char*>(out));
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc == BZ_MEM_ERROR) return std::unexpected(out_of_memory("bzip2"));
      // Running out of input still gives BZ_OK, so a truncated stream is caught by the empty-block
      // check below, not here.
      if (rc != BZ_OK) return std::unexpected(damaged("corrupt bzip2 stream"));
      if (produced > 0) return produced;
      if (avail == 0) return std::unexpected(damaged(kTruncated));
    }
  }

 private:
  bz_stream bz_{};
  int init_;
  bool ended_ = false;
};

std::string lzma_detail(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR:
      // The figure repeats kLzmaMemoryLimit and must change along with it.
      return "LZMA data needs more than 256 MiB of memory";
    case LZMA_FORMAT_ERROR:
      return "not an XZ stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported LZMA options";
    case LZMA_DATA_ERROR:
      return "corrupt LZMA data";
    case LZMA_BUF_ERROR:
      return std::string(kTruncated);
    default:
      return "LZMA decoder error";
  }
}

// XZ streams, and zip's LZMA entries (turned into the .lzma form that the
// "alone" decoder reads by putting a 13-byte header in front).
class LzmaDecoder : public Decoder {
 public:
  LzmaDecoder(bool xz, std::uint64_t size, bool eos_marker)
      : xz_(xz), size_(eos_marker ? UINT64_MAX : size) {}
  ~LzmaDecoder() override { lzma_end(&s_); }

  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    if (ended_) return 0;
    if (!started_) {
      // Set-up waits for the first read because for Zip's LZMA form it consumes the entry's own
      // header from `in`.
      if (auto ok = start(in); !ok) return ok.failure();
      started_ = true;
    }
    s_.next_out = out;
    s_.avail_out = len;
    for (;;) {
      std::span<const std::uint8_t> input;
      if (alone_left_ > 0) {
        // Feeds the unread tail of the 13-byte header: with 4 bytes left it starts at index 9. The
        // entry's data follows once `alone_left_` is 0.
        input = std::span<const std::uint8_t>(alone_ + sizeof alone_ - alone_left_, alone_left_);
      } else {
        auto chunk = in.peek();
        if (!chunk) return chunk.failure();
        input = *chunk;
      }
      std::size_t avail = input.size();
      s_.next_in = input.data();
      s_.avail_in = avail;
      lzma_ret rc = lzma_code(&s_, LZMA_RUN);
      // Header bytes are not part of `in`, so they are counted down here; consuming them from `in`
      // would skip compressed data.
      if (alone_left_ > 0)
        alone_left_ -= avail - s_.avail_in;
      else
        in.consume(avail - s_.avail_in);
      std::size_t produced = static_cast<std::size_t>(s_.next_out - out);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc == LZMA_MEM_ERROR) return std::unexpected(out_of_memory("LZMA"));
      if (rc != LZMA_OK) return std::unexpected(damaged(lzma_detail(rc)));
      if (produced > 0) return produced;
      // liblzma gives LZMA_BUF_ERROR only after repeated calls without progress, so the first call
      // with empty input returns LZMA_OK and is caught here.
      if (avail == 0) return std::unexpected(damaged(kTruncated));
    }
  }

 private:
  Result<void> start(CompressedStream& in) {
    if (xz_) {
      // With no flags set, decoding ends after the first XZ stream instead of going on to
      // concatenated ones.
      return started(lzma_stream_decoder(&s_, kLzmaMemoryLimit, 0));
    }
    // Zip's LZMA header: version (2 bytes), properties size (2), properties.
    std::uint8_t header[9];
    // The 9 header bytes may straddle two blocks: if 5 are left in one, the next round takes 4
    // from the following one.
    for (std::size_t got = 0; got < sizeof header;) {
      auto chunk = in.peek();
      if (!chunk) return chunk.failure();
      if (chunk->empty()) return std::unexpected(damaged(kTruncated));
      std::size_t n = std::min(sizeof header - got, chunk->size());
      std::memcpy(header + got, chunk->data(), n);
      in.consume(n);
      got += n;
    }
    if ((header[2] | header[3] << 8) != 5)
      return std::unexpected(damaged("unsupported LZMA properties"));
    if (auto ok = started(lzma_alone_decoder(&s_, kLzmaMemoryLimit)); !ok) return ok;
    // The .lzma header: properties, then the size (all ones: ends with a marker).
    std::memcpy(alone_, header + 4, 5);
    // Writes the size lowest byte first: 0x1234 becomes 34 12 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) alone_[5 + i] = static_cast<std::uint8_t>(size_ >> (8 * i));
    alone_left_ = sizeof alone_;
    return {};
  }

  // The outcome of setting the decoder up: its own failure, not the data's.
  static Result<void> started(lzma_ret rc) {
    if (rc == LZMA_OK) return {};
    if (rc == LZMA_MEM_ERROR) return std::unexpected(out_of_memory("LZMA"));
    return std::unexpected("the LZMA decoder could not start (liblzma error " +
                           std::to_string(static_cast<int>(rc)) + ")");
  }

  // lzma_end() accepts a stream that was only given this initial value, so the destructor needs no
  // check on whether start() ran.
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool xz_;
  std::uint64_t size_;
  std::uint8_t alone_[13];
  std::size_t alone_left_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : ctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    if (!ctx_) return std::unexpected(out_of_memory("Zstandard"));
    ZSTD_outBuffer ob{out, len, 0};
    for (;;) {
      auto chunk = in.peek();
      if (!chunk) return chunk.failure();
      if (frame_done_) {
        // A frame has ended: the stream ends with the entry's bytes, or
        // another frame follows.
        if (chunk->empty()) return ob.pos;
        // Cleared because more bytes follow: they must form a whole frame, or the entry is
        // reported as damaged or cut short.
        frame_done_ = false;
      }
      ZSTD_inBuffer ib{chunk->data(), chunk->size(), 0};
      std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      in.consume(ib.pos);
      if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation)
        return std::unexpected(out_of_memory("Zstandard"));
      if (ZSTD_isError(rc)) return std::unexpected(damaged(ZSTD_getErrorName(rc)));
      // Zero means the frame is complete and fully flushed. If room is left, the loop goes round
      // again to see whether the entry ends or another frame begins.
      if (rc == 0) frame_done_ = true;
      if (ob.pos == len) return ob.pos;
      if (ob.pos > 0 && !frame_done_) return ob.pos;
      if (!frame_done_ && chunk->empty()) return std::unexpected(damaged(kTruncated));
    }
  }

 private:
  ZSTD_DCtx* ctx_;
  // Starts false, so an entry with no compressed bytes at all is reported as ending early, not as
  // empty output.
  bool frame_done_ = false;
};

}  // namespace

// Returns null for a method without a decoder. The cases must match those in decodes(), or a
// method accepted there would yield no decoder here.
std::unique_ptr<Decoder> make_decoder(const Entry& entry) {
  switch (entry.method) {
    case kStored:
      return std::make_unique<StoredDecoder>();
    case kDeflate:
      return std::make_unique<InflateDecoder>();
    case kDeflate64:
      return make_deflate64_decoder();
    case kBzip2:
      return std::make_unique<Bzip2Decoder>();
    case kLzma:
      // Flag bit 1 says that the LZMA data ends with a marker; the decoder then ignores the size
      // given here.
      return std::make_unique<LzmaDecoder>(false, entry.uncompressed_size, (entry.flags & 2) != 0);
    case kXz:
      return std::make_unique<LzmaDecoder>(true, 0, false);
    case kZstd:
      return std::make_unique<ZstdDecoder>();
    default:
      return nullptr;
  }
}

bool decodes(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kXz:
    case kZstd:
      return true;
    default:
      return false;
  }
}

}  // namespace zip::detail
