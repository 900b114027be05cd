#include "zip/deflate64.h"

#include <algorithm>
#include <cstring>

namespace zip::detail {
namespace {

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;  // codes up to this length decode by one table look-up
constexpr std::uint32_t kWindowSize = 65536;
constexpr std::uint32_t kWindowMask = kWindowSize - 1;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t kDistBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: counts per length and symbols in code order (for
// the bit-by-bit path) plus a table for the short codes.
struct Huffman {
  std::uint16_t count[kMaxBits + 1];
  std::uint16_t symbol[288];
  std::uint16_t fast[1 << kFastBits];  // length << 9 | symbol; 0 = longer code
};

// Builds `h` from code lengths; false for an over-subscribed code.
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
  std::memset(h.count, 0, sizeof h.count);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return false;
  }
  std::uint16_t offs[kMaxBits + 2];
  offs[1] = 0;
  for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s]) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  std::memset(h.fast, 0, sizeof h.fast);
  unsigned code = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    for (unsigned i = 0; i < h.count[len]; ++i, ++code, ++index) {
      if (len > kFastBits) continue;
      unsigned reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len)
        h.fast[r] = static_cast<std::uint16_t>(len << 9 | h.symbol[index]);
    }
    code <<= 1;
  }
  return true;
}

class Deflate64Decoder : public Decoder {
 public:
  Deflate64Decoder() : window_(std::make_unique<std::uint8_t[]>(kWindowSize)) {}

  Result<std::size_t> read(CompressedStream& in, std::uint8_t* out, std::size_t len) override {
    in_ = &in;
    std::size_t produced = 0;
    while (produced < len) {
      if (copy_len_ > 0) {
        std::size_t n = std::min<std::size_t>(copy_len_, len - produced);
        for (std::size_t i = 0; i < n; ++i) {
          std::uint8_t b = window_[(wpos_ - copy_dist_) & kWindowMask];
          window_[wpos_] = b;
          wpos_ = (wpos_ + 1) & kWindowMask;
          out[produced++] = b;
        }
        copy_len_ -= static_cast<std::uint32_t>(n);
        total_ += n;
        continue;
      }
      switch (state_) {
        case State::kDone:
          return produced;
        case State::kHeader:
          if (auto ok = read_header(); !ok) return std::unexpected(ok.error());
          break;
        case State::kStored: {
          if (stored_left_ == 0) {
            state_ = final_ ? State::kDone : State::kHeader;
            break;
          }
          auto n = read_stored(out + produced, std::min<std::size_t>(stored_left_, len - produced));
          if (!n) return std::unexpected(n.error());
          produced += *n;
          break;
        }
        case State::kHuffman: {
          auto sym = decode(lit_);
          if (!sym) return std::unexpected(sym.error());
          if (*sym < 256) {
            window_[wpos_] = static_cast<std::uint8_t>(*sym);
            wpos_ = (wpos_ + 1) & kWindowMask;
            out[produced++] = static_cast<std::uint8_t>(*sym);
            ++total_;
          } else if (*sym == 256) {
            state_ = final_ ? State::kDone : State::kHeader;
          } else {
            if (auto ok = start_copy(*sym - 257); !ok) return std::unexpected(ok.error());
          }
          break;
        }
      }
    }
    return produced;
  }

 private:
  enum class State { kHeader, kStored, kHuffman, kDone };

  // Tops up the bit buffer from the input as far as it goes (to 57+ bits).
  Result<void> fill() {
    while (bitcnt_ <= 56) {
      auto chunk = in_->peek();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) return {};
      std::size_t n = std::min<std::size_t>(chunk->size(), (64 - bitcnt_) / 8);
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
      if (auto ok = fill(); !ok) return std::unexpected(ok.error());
      if (bitcnt_ < n) return std::unexpected(damaged("Deflate64 data ends early"));
    }
    std::uint32_t v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << n) - 1));
    bitbuf_ >>= n;
    bitcnt_ -= n;
    return v;
  }

  Result<int> decode(const Huffman& h) {
    if (bitcnt_ < kMaxBits) {
      if (auto ok = fill(); !ok) return std::unexpected(ok.error());
    }
    std::uint16_t e = h.fast[bitbuf_ & ((1u << kFastBits) - 1)];
    if (e != 0) {
      int len = e >> 9;
      if (len > bitcnt_) return std::unexpected(damaged("Deflate64 data ends early"));
      bitbuf_ >>= len;
      bitcnt_ -= len;
      return e & 0x1ff;
    }
    // A code longer than the table: walk the canonical code bit by bit.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits && len <= bitcnt_; ++len) {
      code |= static_cast<int>((bitbuf_ >> (len - 1)) & 1);
      int count = h.count[len];
      if (code - count < first) {
        bitbuf_ >>= len;
        bitcnt_ -= len;
        return h.symbol[index + (code - first)];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return std::unexpected(bitcnt_ >= kMaxBits ? damaged("invalid Deflate64 code")
                                               : damaged("Deflate64 data ends early"));
  }

  Result<void> start_copy(int length_code) {
    if (length_code >= 29) return std::unexpected(damaged("invalid Deflate64 length code"));
    auto extra = bits(kLengthExtra[length_code]);
    if (!extra) return std::unexpected(extra.error());
    std::uint32_t length = kLengthBase[length_code] + *extra;
    auto dcode = decode(dist_);
    if (!dcode) return std::unexpected(dcode.error());
    if (*dcode >= 32) return std::unexpected(damaged("invalid Deflate64 distance code"));
    auto dextra = bits(kDistExtra[*dcode]);
    if (!dextra) return std::unexpected(dextra.error());
    std::uint32_t dist = kDistBase[*dcode] + *dextra;
    if (dist > total_) return std::unexpected(damaged("Deflate64 distance too far back"));
    copy_len_ = length;
    copy_dist_ = dist;
    return {};
  }

  Result<void> read_header() {
    auto head = bits(3);
    if (!head) return std::unexpected(head.error());
    final_ = (*head & 1) != 0;
    switch (*head >> 1) {
      case 0: {
        // Stored: skip to a byte boundary, then LEN and its complement.
        bitbuf_ >>= bitcnt_ % 8;
        bitcnt_ -= bitcnt_ % 8;
        auto lens = bits(32);
        if (!lens) return std::unexpected(lens.error());
        if ((*lens & 0xffff) != (~*lens >> 16))
          return std::unexpected(damaged("invalid Deflate64 stored block length"));
        stored_left_ = *lens & 0xffff;
        state_ = State::kStored;
        return {};
      }
      case 1: {
        std::uint8_t lengths[288 + 32];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        std::memset(lengths + 288, 5, 32);
        build(lit_, lengths, 288);
        build(dist_, lengths + 288, 32);
        state_ = State::kHuffman;
        return {};
      }
      case 2:
        if (auto ok = read_dynamic_tables(); !ok) return ok;
        state_ = State::kHuffman;
        return {};
      default:
        return std::unexpected(damaged("invalid Deflate64 block type"));
    }
  }

  Result<void> read_dynamic_tables() {
    auto counts = bits(14);
    if (!counts) return std::unexpected(counts.error());
    int nlen = static_cast<int>(*counts & 31) + 257;
    int ndist = static_cast<int>((*counts >> 5) & 31) + 1;
    int ncode = static_cast<int>(*counts >> 10) + 4;
    std::uint8_t lengths[288 + 32] = {};
    for (int i = 0; i < ncode; ++i) {
      auto v = bits(3);
      if (!v) return std::unexpected(v.error());
      lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman code_lengths;
    if (!build(code_lengths, lengths, 19))
      return std::unexpected(damaged("invalid Deflate64 code lengths"));
    std::memset(lengths, 0, sizeof lengths);
    for (int i = 0; i < nlen + ndist;) {
      auto sym = decode(code_lengths);
      if (!sym) return std::unexpected(sym.error());
      if (*sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat;
      if (*sym == 16) {
        if (i == 0) return std::unexpected(damaged("invalid Deflate64 code lengths"));
        value = lengths[i - 1];
        auto r = bits(2);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + *r;
      } else if (*sym == 17) {
        auto r = bits(3);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + *r;
      } else {
        auto r = bits(7);
        if (!r) return std::unexpected(r.error());
        repeat = 11 + *r;
      }
      if (i + static_cast<int>(repeat) > nlen + ndist)
        return std::unexpected(damaged("invalid Deflate64 code lengths"));
      while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return std::unexpected(damaged("Deflate64 block has no end code"));
    if (!build(lit_, lengths, nlen) || !build(dist_, lengths + nlen, ndist))
      return std::unexpected(damaged("invalid Deflate64 code lengths"));
    return {};
  }

  Result<std::size_t> read_stored(std::uint8_t* out, std::size_t len) {
    std::size_t n = 0;
    // Whole bytes still in the bit buffer come first.
    while (n < len && bitcnt_ >= 8) {
      out[n++] = static_cast<std::uint8_t>(bitbuf_);
      bitbuf_ >>= 8;
      bitcnt_ -= 8;
    }
    if (n < len) {
      auto chunk = in_->peek();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty() && n == 0) return std::unexpected(damaged("Deflate64 data ends early"));
      std::size_t take = std::min(len - n, chunk->size());
      if (take > 0) std::memcpy(out + n, chunk->data(), take);
      in_->consume(take);
      n += take;
    }
    for (std::size_t i = 0; i < n; ++i) {
      window_[wpos_] = out[i];
      wpos_ = (wpos_ + 1) & kWindowMask;
    }
    stored_left_ -= static_cast<std::uint32_t>(n);
    total_ += n;
    return n;
  }

  CompressedStream* in_ = nullptr;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;
  std::uint32_t wpos_ = 0;
  std::uint64_t total_ = 0;  // bytes decoded so far (bounds distances)
  State state_ = State::kHeader;
  bool final_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0, copy_dist_ = 0;
  Huffman lit_{}, dist_{};
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace zip::detail
