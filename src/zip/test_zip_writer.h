// A small zip writer for tests and fuzz seeds: every method the reader
// decodes except Deflate64 (made with 7z in the tests, or by hand with
// deflate64_stream below), ZIP64 records, and the knobs needed to build
// damaged or hostile archives. Header-only so it stays out of the library.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zip::testing {

struct WriterEntry {
  std::string name{};
  std::string data{};
  std::uint16_t method = 0;  // 0, 8, 12, 14, 93, 95 are compressed here; others copy `data`
  std::uint16_t flags = 0x800;
  std::uint16_t version_made_by = 20;  // high byte 3 = Unix
  std::uint32_t external_attributes = 0;
  std::optional<std::uint32_t> crc{};                // overrides the real CRC-32
  std::optional<std::uint64_t> uncompressed_size{};  // overrides the real size
  std::optional<std::string> compressed{};           // overrides the compressed bytes
  std::string extra{};                               // central extra field bytes
  // Hostile layouts: the central record points here (an offset in the
  // archive) instead of at the entry's own local header; with `local` false
  // the entry has no local header and data of its own.
  std::optional<std::uint64_t> central_offset{};
  bool local = true;
};

struct WriterOptions {
  bool zip64 = false;    // ZIP64 extras for every entry plus ZIP64 end records
  std::string prefix{};  // bytes put before the archive
  std::optional<std::uint64_t> zip64_dir_offset{};  // overrides the ZIP64 record's directory offset
};

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline std::string compress(std::uint16_t method, const std::string& data) {
  std::string out{};
  switch (method) {
    case 8: {
      z_stream z{};
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      out.resize(deflateBound(&z, data.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 12: {
      unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
      out.resize(len);
      BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0);
      out.resize(len);
      return out;
    }
    case 14: {
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 6);
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint32_t props_size = 0;
      lzma_properties_size(&props_size, &filters[0]);
      std::string props(props_size, '\0');
      lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(props.data()));
      std::string body(data.size() + data.size() / 2 + 1024, '\0');
      std::size_t pos = 0;
      lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                             data.size(), reinterpret_cast<std::uint8_t*>(body.data()), &pos,
                             body.size());
      body.resize(pos);
      out += '\x10';  // LZMA SDK version 16.4 (any value is accepted)
      out += '\x04';
      put16(out, props_size);
      return out + props + body;
    }
    case 95: {
      out.resize(lzma_stream_buffer_bound(data.size()));
      std::size_t pos = 0;
      lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
      out.resize(pos);
      return out;
    }
    case 93: {
      out.resize(ZSTD_compressBound(data.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    }
    default:
      return data;
  }
}

// A local file header with its name (and, with zip64, the ZIP64 extra).
inline std::string local_header(const std::string& name, std::uint16_t method, std::uint16_t flags,
                                std::uint32_t crc, std::uint64_t compressed_size,
                                std::uint64_t uncompressed_size, bool zip64 = false) {
  std::string local;
  put32(local, 0x04034b50);
  put16(local, zip64 ? 45 : 20);
  put16(local, flags);
  put16(local, method);
  put32(local, 0);
  put32(local, crc);
  put32(local, zip64 ? 0xffffffff : static_cast<std::uint32_t>(compressed_size));
  put32(local, zip64 ? 0xffffffff : static_cast<std::uint32_t>(uncompressed_size));
  put16(local, static_cast<std::uint32_t>(name.size()));
  std::string local_extra;
  if (zip64) {
    put16(local_extra, 1);
    put16(local_extra, 16);
    put64(local_extra, uncompressed_size);
    put64(local_extra, compressed_size);
  }
  put16(local, static_cast<std::uint32_t>(local_extra.size()));
  return local + name + local_extra;
}

inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The archive's bytes.
inline std::string build_zip(const std::vector<WriterEntry>& entries,
                             const WriterOptions& options = {}) {
  std::string zip = options.prefix;
  std::string dir{};
  for (const WriterEntry& e : entries) {
    std::string body = e.compressed ? *e.compressed : compress(e.method, e.data);
    std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
    std::uint64_t usize = e.uncompressed_size ? *e.uncompressed_size : e.data.size();
    std::uint64_t offset =
        e.central_offset ? *e.central_offset : zip.size() - options.prefix.size();
    std::uint16_t flags = e.flags | (e.method == 14 ? 2 : 0);
    if (e.local)
      zip += local_header(e.name, e.method, flags, crc, body.size(), usize, options.zip64) + body;

    std::string extra;
    if (options.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, body.size());
      put64(extra, offset);
    }
    extra += e.extra;
    put32(dir, 0x02014b50);
    put16(dir, e.version_made_by);
    put16(dir, options.zip64 ? 45 : 20);
    put16(dir, flags);
    put16(dir, e.method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(body.size()));
    put32(dir, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(usize));
    put16(dir, static_cast<std::uint32_t>(e.name.size()));
    put16(dir, static_cast<std::uint32_t>(extra.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, e.external_attributes);
    put32(dir, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
    dir += e.name + extra;
  }
  std::uint64_t dir_offset = zip.size() - options.prefix.size();
  zip += dir;
  if (options.zip64) {
    std::uint64_t z64_offset = zip.size() - options.prefix.size();
    put32(zip, 0x06064b50);
    put64(zip, 44);
    put16(zip, 45);
    put16(zip, 45);
    put32(zip, 0);
    put32(zip, 0);
    put64(zip, entries.size());
    put64(zip, entries.size());
    put64(zip, dir.size());
    put64(zip, options.zip64_dir_offset ? *options.zip64_dir_offset : dir_offset);
    put32(zip, 0x07064b50);
    put32(zip, 0);
    put64(zip, z64_offset);
    put32(zip, 1);
  }
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  std::uint32_t count = options.zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size());
  put16(zip, count);
  put16(zip, count);
  put32(zip, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(dir.size()));
  put32(zip, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(dir_offset));
  put16(zip, 0);
  return zip;
}

// Deflate64 streams written by hand, for the decoder's edge cases: blocks
// stored or coded with the fixed Huffman code, holding literals and matches
// chosen by the test.
struct Deflate64Token {
  std::string literals{};      // written first, one literal each
  std::uint32_t length = 0;    // then, when not 0, a match of 3..65538 bytes
  std::uint32_t distance = 0;  // from 1..65536 bytes back
  bool code_285 = false;       // write the length with code 285 (16 extra bits) even when short
  std::optional<std::uint16_t> symbol{};  // or, instead of all this, one raw literal/length symbol
};

struct Deflate64Block {
  bool stored = false;
  std::string bytes{};                   // a stored block's content (at most 65,535 bytes)
  std::vector<Deflate64Token> tokens{};  // a fixed-code block's content
  bool final = false;
};

inline std::string deflate64_stream(const std::vector<Deflate64Block>& blocks) {
  std::string out;
  std::uint64_t acc = 0;
  int count = 0;
  auto put = [&](std::uint32_t value, int bits) {
    acc |= static_cast<std::uint64_t>(value) << count;
    count += bits;
    while (count >= 8) {
      out += static_cast<char>(acc & 0xff);
      acc >>= 8;
      count -= 8;
    }
  };
  auto put_code = [&](std::uint32_t code,
                      int bits) {  // Huffman codes go most significant bit first
    std::uint32_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((code >> b) & 1u) << (bits - 1 - b);
    put(reversed, bits);
  };
  auto put_symbol = [&](unsigned s) {
    if (s < 144)
      put_code(0x30 + s, 8);
    else if (s < 256)
      put_code(0x190 + s - 144, 9);
    else if (s < 280)
      put_code(s - 256, 7);
    else
      put_code(0xc0 + s - 280, 8);
  };
  static constexpr std::uint16_t kLengthBase[28] = {3,  4,  5,  6,   7,   8,   9,   10, 11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43, 51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227};
  static constexpr std::uint8_t kLengthExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                    2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  static constexpr std::uint32_t kDistBase[32] = {
      1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
      49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
      2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
  for (const Deflate64Block& block : blocks) {
    put(block.final ? 1 : 0, 1);
    if (block.stored) {
      put(0, 2);
      if (count > 0) put(0, 8 - count);
      put(static_cast<std::uint32_t>(block.bytes.size()), 16);
      put(static_cast<std::uint32_t>(~block.bytes.size() & 0xffff), 16);
      out += block.bytes;
      continue;
    }
    put(1, 2);
    for (const Deflate64Token& t : block.tokens) {
      if (t.symbol) {
        put_symbol(*t.symbol);
        continue;
      }
      for (unsigned char c : t.literals) put_symbol(c);
      if (t.length == 0) continue;
      if (t.code_285 || t.length > 258) {
        put_symbol(285);
        put(t.length - 3, 16);
      } else {
        int i = 27;
        while (kLengthBase[i] > t.length) --i;
        put_symbol(257 + i);
        put(t.length - kLengthBase[i], kLengthExtra[i]);
      }
      int d = 31;
      while (kDistBase[d] > t.distance) --d;
      put_code(d, 5);
      put(t.distance - kDistBase[d], d < 4 ? 0 : d / 2 - 1);
    }
    put_symbol(256);
  }
  if (count > 0) put(0, 8 - count);
  return out;
}

}  // namespace zip::testing
