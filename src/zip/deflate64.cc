#include "zip/deflate64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zip::detail {
namespace {

constexpr int kMaxBits = 15;
// Matches reach at most 65,536 bytes back.
constexpr std::size_t kWindowSize = 65536;
// Decoded bytes live in one flat buffer: the window, then room to decode
// ahead of the caller in large batches. When the room is used up, the last
// window's worth moves to the front.
constexpr std::size_t kAheadSize = 256 * 1024;
constexpr std::size_t kBufferEnd = kWindowSize + kAheadSize;
// Match copies move 8 or 16 bytes at a time and may write up to 15 bytes
// past the match's end (never read before they are written again).
constexpr std::size_t kSlack = 32;
// The fast loop refills the bit buffer at most twice per symbol, each refill
// loading 8 bytes and keeping up to 7: it needs this much input ahead. It
// writes at most two literals before checking the room again.
constexpr std::size_t kFastInput = 16;
constexpr std::size_t kFastOutput = 8;

// Table look-ups take this many bits first; longer codes go on in a
// subtable indexed by the bits that follow.
constexpr int kLitRoot = 10;
constexpr int kDistRoot = 8;
constexpr int kCodeLengthRoot = 7;  // code-length codes have at most 7 bits
constexpr std::size_t kLitTableSize = (1u << kLitRoot) + 288 * (1u << (kMaxBits - kLitRoot));
constexpr std::size_t kDistTableSize = (1u << kDistRoot) + 32 * (1u << (kMaxBits - kDistRoot));
constexpr std::size_t kCodeLengthTableSize = 1u << kCodeLengthRoot;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// A table entry packs what one code means:
//   bits 0-7    how many bits the code takes (for kSubtable: the root bits)
//   bits 8-12   extra bits that follow it (for kSubtable: the index width)
//   bits 13-15  the kind
//   bits 16-31  a literal byte or code-length symbol, a length or distance
//               base, or the subtable's offset in the table
enum Kind : std::uint32_t { kLiteral, kMatch, kEnd, kSubtable, kInvalid, kBadLength };

constexpr std::uint32_t meaning(Kind kind, unsigned extra, unsigned value) {
  return value << 16 | kind << 13 | extra << 8;
}
constexpr unsigned code_bits(std::uint32_t e) { return e & 0xff; }
constexpr unsigned extra_bits(std::uint32_t e) { return (e >> 8) & 0x1f; }
constexpr unsigned kind_of(std::uint32_t e) { return (e >> 13) & 7; }
constexpr unsigned value_of(std::uint32_t e) { return e >> 16; }

constexpr std::array<std::uint32_t, 288> kLitMeaning = [] {
  std::array<std::uint32_t, 288> m{};
  for (unsigned s = 0; s < 256; ++s) m[s] = meaning(kLiteral, 0, s);
  m[256] = meaning(kEnd, 0, 0);
  for (unsigned s = 257; s < 286; ++s)
    m[s] = meaning(kMatch, kLengthExtra[s - 257], kLengthBase[s - 257]);
  m[286] = m[287] = meaning(kBadLength, 0, 0);  // may have a code, but never be used
  return m;
}();
constexpr std::array<std::uint32_t, 32> kDistMeaning = [] {
  std::array<std::uint32_t, 32> m{};
  for (unsigned s = 0; s < 32; ++s) m[s] = meaning(kMatch, kDistExtra[s], kDistBase[s]);
  return m;
}();
constexpr std::array<std::uint32_t, 19> kCodeLengthMeaning = [] {
  std::array<std::uint32_t, 19> m{};
  for (unsigned s = 0; s < 19; ++s) m[s] = meaning(kLiteral, 0, s);
  return m;
}();

// Fills `table` for the canonical code with these code lengths (n <= 288):
// 1 << root entries indexed by the next `root` input bits, then a subtable
// for each root prefix that longer codes share. Unused codes read kInvalid.
// False for an over-subscribed code; an incomplete one is allowed, as
// zlib allows it.
bool build(std::uint32_t* table, int root, const std::uint8_t* lengths, int n,
           const std::uint32_t* meanings) {
  int count[kMaxBits + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  unsigned next[kMaxBits + 1] = {};
  unsigned code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  // Deflate sends a code's most significant bit first: index by the codes
  // bit-reversed.
  const unsigned root_size = 1u << root, root_mask = root_size - 1;
  unsigned reversed[288];
  std::uint8_t sub_width[1u << kLitRoot] = {};
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    unsigned c = next[len]++, r = 0;
    for (int b = 0; b < len; ++b) r |= ((c >> b) & 1u) << (len - 1 - b);
    reversed[s] = r;
    if (len > root) {
      std::uint8_t& w = sub_width[r & root_mask];
      w = std::max<std::uint8_t>(w, static_cast<std::uint8_t>(len - root));
    }
  }
  const std::uint32_t invalid = meaning(kInvalid, 0, 0);
  unsigned offset = root_size;
  for (unsigned p = 0; p < root_size; ++p) {
    if (sub_width[p] == 0) {
      table[p] = invalid;
      continue;
    }
    table[p] = meaning(kSubtable, sub_width[p], offset) | static_cast<unsigned>(root);
    std::fill_n(table + offset, 1u << sub_width[p], invalid);
    offset += 1u << sub_width[p];
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const std::uint32_t e = meanings[s] | static_cast<unsigned>(len);
    if (len <= root) {
      for (unsigned i = reversed[s]; i < root_size; i += 1u << len) table[i] = e;
    } else {
      const unsigned p = reversed[s] & root_mask;
      std::uint32_t* sub = table + value_of(table[p]);
      for (unsigned i = reversed[s] >> root; i < (1u << sub_width[p]); i += 1u << (len - root))
        sub[i] = e;
    }
  }
  return true;
}

// The entry for the code at the bottom of `bitbuf`, resolved through its
// subtable (bits beyond the input's end read as zeros).
inline std::uint32_t look_up(const std::uint32_t* table, int root, std::uint64_t bitbuf) {
  std::uint32_t e = table[bitbuf & ((1u << root) - 1)];
  if (kind_of(e) == kSubtable)
    e = table[value_of(e) + ((bitbuf >> root) & ((1u << extra_bits(e)) - 1))];
  return e;
}

// Copies a match of `len` bytes from `dist` bytes back; `out` must have
// kSlack bytes of room past `len`.
inline void copy_match(std::uint8_t* out, std::size_t dist, std::size_t len) {
  const std::uint8_t* src = out - dist;
  std::uint8_t* const end = out + len;
  if (dist >= 16) {
    // Each 16-byte piece reads bytes already written.
    do {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (dist >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (dist == 1) {
    std::memset(out, *src, len);
  } else {
    while (out < end) *out++ = *src++;
  }
}

class Deflate64Decoder : public Decoder {
 public:
  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    in_ = &in;
    if (!buf_) {
      // Taken at the first read, not when the entry is opened (the
      // extraction's first pass opens every entry without reading it), and
      // left uninitialised: only decoded bytes and built tables are read.
      buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferEnd + kSlack);
      lit_ = std::make_unique_for_overwrite<std::uint32_t[]>(kLitTableSize);
      dist_ = std::make_unique_for_overwrite<std::uint32_t[]>(kDistTableSize);
    }
    std::size_t produced = 0;
    while (produced < len) {
      if (delivered_ < pos_) {
        std::size_t n = std::min(pos_ - delivered_, len - produced);
        std::memcpy(out + produced, buf_.get() + delivered_, n);
        delivered_ += n;
        produced += n;
        continue;
      }
      // Everything decoded before a failure is handed out first.
      if (failure_) {
        if (produced > 0) break;
        return std::unexpected(*failure_);
      }
      if (state_ == State::kDone) break;
      if (pos_ == kBufferEnd) {
        std::memmove(buf_.get(), buf_.get() + kBufferEnd - kWindowSize, kWindowSize);
        pos_ = delivered_ = kWindowSize;
      }
      if (auto ok = decode(); !ok) failure_ = ok.error();
    }
    return produced;
  }

 private:
  enum class State { kHeader, kStored, kHuffman, kDone };

  // Decodes until the buffer is full, the stream ends, or it fails.
  Status decode() {
    while (pos_ < kBufferEnd) {
      switch (state_) {
        case State::kDone:
          return {};
        case State::kHeader:
          if (auto ok = read_header(); !ok) return ok;
          break;
        case State::kStored:
          if (auto ok = copy_stored(); !ok) return ok;
          break;
        case State::kHuffman: {
          std::uint8_t* out = buf_.get() + pos_;
          Status ok = decode_huffman(out);
          pos_ = static_cast<std::size_t>(out - buf_.get());
          if (!ok) return ok;
          break;
        }
      }
    }
    return {};
  }

  // Decodes a Huffman block until it ends or the buffer is full.
  Status decode_huffman(std::uint8_t*& out) {
    std::uint8_t* const out_end = buf_.get() + kBufferEnd;
    while (out < out_end && state_ == State::kHuffman) {
      if (copy_len_ > 0) {
        std::size_t n = std::min<std::size_t>(copy_len_, static_cast<std::size_t>(out_end - out));
        copy_match(out, copy_dist_, n);
        out += n;
        copy_len_ -= static_cast<std::uint32_t>(n);
        continue;
      }
      auto chunk = in_->peek();
      if (!chunk) return chunk.failure();
      if (chunk->size() > kFastInput && static_cast<std::size_t>(out_end - out) > kFastOutput) {
        if (auto ok = decode_fast(out, out_end, *chunk); !ok) return ok;
      } else if (auto ok = decode_one(out); !ok) {
        return ok;
      }
    }
    return {};
  }

  // The hot loop: while this input block has more than kFastInput bytes left
  // and the buffer more than kFastOutput bytes of room, decode without bounds
  // checks, refilling the bit buffer a whole 64-bit word at a time.
  Status decode_fast(std::uint8_t*& out_ref, std::uint8_t* out_end,
                     std::span<const std::uint8_t> chunk) {
    const std::uint8_t* in = chunk.data();
    const std::uint8_t* const in_limit = in + chunk.size() - kFastInput;
    std::uint8_t* out = out_ref;
    std::uint8_t* const out_limit = out_end - kFastOutput;
    const std::uint8_t* const base = buf_.get();
    const std::uint32_t* const lit = lit_.get();
    const std::uint32_t* const dist_table = dist_.get();
    std::uint64_t bitbuf = bitbuf_;
    unsigned bitcnt = static_cast<unsigned>(bitcnt_);
    Status status;

    // Tops the buffer up to 56-63 bits. Bits above the count may hold the
    // next input bytes; they are the same bytes the next refill ORs in.
    auto refill = [&] {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      bitbuf |= word << bitcnt;
      in += (63 - bitcnt) >> 3;
      bitcnt |= 56;
    };
    auto drop = [&](unsigned n) {
      bitbuf >>= n;
      bitcnt -= n;
    };
    auto take = [&](unsigned n) {
      auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
      drop(n);
      return v;
    };

    while (in < in_limit && out < out_limit) {
      refill();  // 56+ bits: a literal (15) and a second code (15)
      std::uint32_t e = look_up(lit, kLitRoot, bitbuf);
      if (kind_of(e) == kLiteral) {
        drop(code_bits(e));
        *out++ = static_cast<std::uint8_t>(value_of(e));
        e = look_up(lit, kLitRoot, bitbuf);
        if (kind_of(e) == kLiteral) {
          drop(code_bits(e));
          *out++ = static_cast<std::uint8_t>(value_of(e));
          continue;
        }
      }
      if (kind_of(e) == kMatch) {
        // 41+ bits left: the length code (15) and its extra bits (16).
        drop(code_bits(e));
        std::size_t length = value_of(e) + take(extra_bits(e));
        if (bitcnt < 29) refill();  // the distance code (15) and its extra bits (14)
        std::uint32_t d = look_up(dist_table, kDistRoot, bitbuf);
        if (kind_of(d) != kMatch) {
          status = std::unexpected(damaged("invalid Deflate64 code"));
          break;
        }
        drop(code_bits(d));
        std::size_t dist = value_of(d) + take(extra_bits(d));
        if (dist > static_cast<std::size_t>(out - base)) {
          status = std::unexpected(damaged("Deflate64 distance too far back"));
          break;
        }
        std::size_t room = static_cast<std::size_t>(out_end - out);
        if (length > room) {
          copy_len_ = static_cast<std::uint32_t>(length - room);
          copy_dist_ = static_cast<std::uint32_t>(dist);
          length = room;
        }
        copy_match(out, dist, length);
        out += length;
        continue;
      }
      if (kind_of(e) == kEnd) {
        drop(code_bits(e));
        state_ = final_ ? State::kDone : State::kHeader;
        break;
      }
      status = std::unexpected(damaged(kind_of(e) == kBadLength ? "invalid Deflate64 length code"
                                                                : "invalid Deflate64 code"));
      break;
    }
    // Give back the whole bytes the refills read ahead but did not count.
    bitbuf_ = bitbuf & ((std::uint64_t{1} << bitcnt) - 1);
    bitcnt_ = static_cast<int>(bitcnt);
    in_->consume(static_cast<std::size_t>(in - chunk.data()));
    out_ref = out;
    return status;
  }

  // One symbol with every bound checked: near the end of an input block or
  // of the buffer.
  Status decode_one(std::uint8_t*& out) {
    auto e = next_code(lit_.get(), kLitRoot);
    if (!e) return e.failure();
    switch (kind_of(*e)) {
      case kLiteral:
        *out++ = static_cast<std::uint8_t>(value_of(*e));
        return {};
      case kEnd:
        state_ = final_ ? State::kDone : State::kHeader;
        return {};
      case kBadLength:
        return std::unexpected(damaged("invalid Deflate64 length code"));
      default:
        break;
    }
    auto extra = bits(static_cast<int>(extra_bits(*e)));
    if (!extra) return extra.failure();
    std::uint32_t length = value_of(*e) + *extra;
    auto d = next_code(dist_.get(), kDistRoot);
    if (!d) return d.failure();
    auto dextra = bits(static_cast<int>(extra_bits(*d)));
    if (!dextra) return dextra.failure();
    std::uint32_t dist = value_of(*d) + *dextra;
    if (dist > static_cast<std::size_t>(out - buf_.get()))
      return std::unexpected(damaged("Deflate64 distance too far back"));
    copy_len_ = length;
    copy_dist_ = dist;
    return {};
  }

  // Tops up the bit buffer byte by byte as far as the input goes (to 57+
  // bits).
  Status fill() {
    while (bitcnt_ <= 56) {
      auto chunk = in_->peek();
      if (!chunk) return chunk.failure();
      if (chunk->empty()) return {};
      std::size_t n =
          std::min<std::size_t>(chunk->size(), static_cast<std::size_t>(64 - bitcnt_) / 8);
      for (std::size_t i = 0; i < n; ++i) {
        bitbuf_ |= static_cast<std::uint64_t>((*chunk)[i]) << bitcnt_;
        bitcnt_ += 8;
      }
      in_->consume(n);
    }
    return {};
  }

  Result<std::uint32_t> bits(int n) {
    if (bitcnt_ < n) {
      if (auto ok = fill(); !ok) return ok.failure();
      if (bitcnt_ < n) return std::unexpected(damaged("Deflate64 data ends early"));
    }
    auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
    bitbuf_ >>= n;
    bitcnt_ -= n;
    return v;
  }

  // The next code's entry, consumed; unused codes and a short input fail.
  Result<std::uint32_t> next_code(const std::uint32_t* table, int root) {
    if (bitcnt_ < kMaxBits) {
      if (auto ok = fill(); !ok) return ok.failure();
    }
    std::uint32_t e = look_up(table, root, bitbuf_);
    if (kind_of(e) == kInvalid)
      return std::unexpected(bitcnt_ >= kMaxBits ? damaged("invalid Deflate64 code")
                                                 : damaged("Deflate64 data ends early"));
    // The missing bits read as zeros: a code longer than what is left
    // cannot be completed.
    if (static_cast<int>(code_bits(e)) > bitcnt_)
      return std::unexpected(damaged("Deflate64 data ends early"));
    bitbuf_ >>= code_bits(e);
    bitcnt_ -= static_cast<int>(code_bits(e));
    return e;
  }

  Status read_header() {
    auto head = bits(3);
    if (!head) return head.failure();
    final_ = (*head & 1) != 0;
    switch (*head >> 1) {
      case 0: {
        // Stored: skip to a byte boundary, then LEN and its complement.
        bitbuf_ >>= bitcnt_ % 8;
        bitcnt_ -= bitcnt_ % 8;
        auto lens = bits(32);
        if (!lens) return lens.failure();
        if ((*lens & 0xffff) != (~*lens >> 16))
          return std::unexpected(damaged("invalid Deflate64 stored block length"));
        stored_left_ = *lens & 0xffff;
        state_ = State::kStored;
        return {};
      }
      case 1: {
        if (!fixed_tables_) {
          std::uint8_t lengths[288 + 32];
          std::memset(lengths, 8, 144);
          std::memset(lengths + 144, 9, 112);
          std::memset(lengths + 256, 7, 24);
          std::memset(lengths + 280, 8, 8);
          std::memset(lengths + 288, 5, 32);
          build(lit_.get(), kLitRoot, lengths, 288, kLitMeaning.data());
          build(dist_.get(), kDistRoot, lengths + 288, 32, kDistMeaning.data());
          fixed_tables_ = true;
        }
        state_ = State::kHuffman;
        return {};
      }
      case 2:
        fixed_tables_ = false;
        if (auto ok = read_dynamic_tables(); !ok) return ok;
        state_ = State::kHuffman;
        return {};
      default:
        return std::unexpected(damaged("invalid Deflate64 block type"));
    }
  }

  Status read_dynamic_tables() {
    auto counts = bits(14);
    if (!counts) return counts.failure();
    int nlen = static_cast<int>(*counts & 31) + 257;
    int ndist = static_cast<int>((*counts >> 5) & 31) + 1;
    int ncode = static_cast<int>(*counts >> 10) + 4;
    std::uint8_t lengths[288 + 32] = {};
    for (int i = 0; i < ncode; ++i) {
      auto v = bits(3);
      if (!v) return v.failure();
      lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    std::uint32_t code_lengths[kCodeLengthTableSize];
    if (!build(code_lengths, kCodeLengthRoot, lengths, 19, kCodeLengthMeaning.data()))
      return std::unexpected(damaged("invalid Deflate64 code lengths"));
    std::memset(lengths, 0, sizeof lengths);
    for (int i = 0; i < nlen + ndist;) {
      auto e = next_code(code_lengths, kCodeLengthRoot);
      if (!e) return e.failure();
      const unsigned sym = value_of(*e);
      if (sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat;
      if (sym == 16) {
        if (i == 0) return std::unexpected(damaged("invalid Deflate64 code lengths"));
        value = lengths[i - 1];
        auto r = bits(2);
        if (!r) return r.failure();
        repeat = 3 + *r;
      } else if (sym == 17) {
        auto r = bits(3);
        if (!r) return r.failure();
        repeat = 3 + *r;
      } else {
        auto r = bits(7);
        if (!r) return r.failure();
        repeat = 11 + *r;
      }
      if (i + static_cast<int>(repeat) > nlen + ndist)
        return std::unexpected(damaged("invalid Deflate64 code lengths"));
      while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return std::unexpected(damaged("Deflate64 block has no end code"));
    if (!build(lit_.get(), kLitRoot, lengths, nlen, kLitMeaning.data()) ||
        !build(dist_.get(), kDistRoot, lengths + nlen, ndist, kDistMeaning.data()))
      return std::unexpected(damaged("invalid Deflate64 code lengths"));
    return {};
  }

  // Copies stored bytes into the buffer: whole bytes left in the bit buffer
  // first, then straight from the input.
  Status copy_stored() {
    if (stored_left_ == 0) {
      state_ = final_ ? State::kDone : State::kHeader;
      return {};
    }
    std::uint8_t* out = buf_.get() + pos_;
    std::size_t want = std::min<std::size_t>(stored_left_, kBufferEnd - pos_);
    std::size_t n = 0;
    while (n < want && bitcnt_ >= 8) {
      out[n++] = static_cast<std::uint8_t>(bitbuf_);
      bitbuf_ >>= 8;
      bitcnt_ -= 8;
    }
    if (n < want) {
      auto chunk = in_->peek();
      if (!chunk) return chunk.failure();
      if (chunk->empty() && n == 0) return std::unexpected(damaged("Deflate64 data ends early"));
      std::size_t take = std::min(want - n, chunk->size());
      if (take > 0) std::memcpy(out + n, chunk->data(), take);
      in_->consume(take);
      n += take;
    }
    pos_ += n;
    stored_left_ -= static_cast<std::uint32_t>(n);
    return {};
  }

  CompressedStream* in_ = nullptr;
  std::uint64_t bitbuf_ = 0;  // bits above bitcnt_ are zero between calls
  int bitcnt_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;        // end of the decoded bytes in buf_
  std::size_t delivered_ = 0;  // of those, handed to the caller
  std::optional<std::string> failure_;
  State state_ = State::kHeader;
  bool final_ = false;
  bool fixed_tables_ = false;  // lit_ and dist_ hold the fixed code
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0, copy_dist_ = 0;  // a match cut short by the buffer's end
  std::unique_ptr<std::uint32_t[]> lit_, dist_;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace zip::detail
