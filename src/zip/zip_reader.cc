#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/path_components.h"
#include "common/utf8.h"
#include "zip/name_text.h"
#include "zip/stream.h"

namespace zip {

using detail::damaged;
using detail::unsupported;

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kUnixHost = 3;
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kSymlinkType = 0120000;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Reads exactly `len` bytes at `offset` (the caller has checked they lie in
// the archive).
Result<void> read_exact(const detail::Source& src, std::uint64_t offset, void* buf,
                        std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    Result<std::size_t> n = src.read_at(offset, p, len);
    if (!n) return std::unexpected("i/o error: " + n.error());
    if (*n == 0) return std::unexpected(damaged("unexpected end of file"));
    p += *n;
    offset += *n;
    len -= *n;
  }
  return {};
}

bool fits(std::uint64_t offset, std::uint64_t len, std::uint64_t size) {
  return offset <= size && len <= size - offset;
}

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t dir_size = 0;
  std::uint64_t dir_offset = 0;
  std::uint64_t end_pos = 0;  // where the record (or the ZIP64 record) starts
};

Result<EndRecord> find_end_record(const detail::Source& src) {
  const std::uint64_t size = src.size();
  if (size < kEndSize) return std::unexpected(damaged("Could not find central directory end"));
  // The end record lies in the last 22 bytes plus at most a 65,535-byte comment.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xffff));
  std::uint64_t tail_pos = size - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  if (auto ok = read_exact(src, tail_pos, tail.data(), tail_len); !ok) return ok.failure();

  // Prefer a record whose comment ends exactly at the end of the file; else
  // take the last signature seen (the archive may have trailing bytes).
  std::optional<std::size_t> found, exact;
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (u32(&tail[i]) != kEndSig) continue;
    if (!found) found = i;
    if (i + kEndSize + u16(&tail[i + 20]) == tail_len) {
      exact = i;
      break;
    }
  }
  if (!found) return std::unexpected(damaged("Could not find central directory end"));
  std::size_t at = exact ? *exact : *found;
  const std::uint8_t* e = &tail[at];
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10))
    return std::unexpected(unsupported("Support for multi-disk files is not implemented"));

  EndRecord rec;
  rec.entries = u16(e + 10);
  rec.dir_size = u32(e + 12);
  rec.dir_offset = u32(e + 16);
  rec.end_pos = tail_pos + at;

  // A ZIP64 locator right before the end record points at the ZIP64 record.
  if (rec.end_pos >= kZip64LocatorSize) {
    std::uint8_t loc[kZip64LocatorSize];
    if (auto ok = read_exact(src, rec.end_pos - kZip64LocatorSize, loc, sizeof loc); !ok)
      return ok.failure();
    if (u32(loc) == kZip64LocatorSig) {
      std::uint64_t z64_pos = u64(loc + 8);
      if (!fits(z64_pos, kZip64EndSize, rec.end_pos - kZip64LocatorSize)) {
        // Data was put in front of the archive: the record sits right before
        // the locator.
        if (rec.end_pos < kZip64LocatorSize + kZip64EndSize)
          return std::unexpected(damaged("invalid ZIP64 end of central directory locator"));
        z64_pos = rec.end_pos - kZip64LocatorSize - kZip64EndSize;
      }
      std::uint8_t z[kZip64EndSize];
      if (auto ok = read_exact(src, z64_pos, z, sizeof z); !ok) return ok.failure();
      if (u32(z) != kZip64EndSig) {
        std::uint64_t alt = rec.end_pos - kZip64LocatorSize - kZip64EndSize;
        if (rec.end_pos < kZip64LocatorSize + kZip64EndSize || alt == z64_pos)
          return std::unexpected(damaged("invalid ZIP64 end of central directory record"));
        if (auto ok = read_exact(src, alt, z, sizeof z); !ok) return ok.failure();
        if (u32(z) != kZip64EndSig)
          return std::unexpected(damaged("invalid ZIP64 end of central directory record"));
        z64_pos = alt;
      }
      if (u32(z + 16) != 0 || u32(z + 20) != 0 || u64(z + 24) != u64(z + 32))
        return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
      rec.entries = u64(z + 32);
      rec.dir_size = u64(z + 40);
      rec.dir_offset = u64(z + 48);
      rec.end_pos = z64_pos;
    }
  }
  if (rec.dir_size > rec.end_pos)
    return std::unexpected(damaged("central directory is larger than the archive"));
  return rec;
}

// Fills the ZIP64 sizes and offset of `e` from its extra fields and decodes
// an Info-ZIP Unicode path. False when a needed ZIP64 value is missing.
bool read_extra_fields(Entry& e, const std::uint8_t* p, std::size_t len, bool need_usize,
                       bool need_csize, bool need_offset) {
  bool zip64_seen = !(need_usize || need_csize || need_offset);
  while (len >= 4) {
    std::uint16_t id = u16(p), size = u16(p + 2);
    if (size > len - 4) break;  // a damaged extra area: keep what we have
    const std::uint8_t* d = p + 4;
    if (id == 0x0001 && !zip64_seen) {
      std::size_t need = 8 * (need_usize + need_csize + need_offset);
      if (size < need) return false;
      if (need_usize) e.uncompressed_size = u64(d), d += 8;
      if (need_csize) e.compressed_size = u64(d), d += 8;
      if (need_offset) e.local_header_offset = u64(d);
      zip64_seen = true;
    } else if (id == 0x7075 && size >= 5 && d[0] == 1) {
      std::uint32_t name_crc = u32(d + 1);
      uLong actual = crc32(0, reinterpret_cast<const Bytef*>(e.raw_name.data()),
                           static_cast<uInt>(e.raw_name.size()));
      if (actual == name_crc)
        e.name =
            text::repair_utf8(std::string_view(reinterpret_cast<const char*>(d + 5), size - 5));
    }
    p += 4 + size;
    len -= 4 + size;
  }
  return zip64_seen;
}

// Refuses an archive in which two entries share bytes: a local header
// claimed by two central records, or one entry's data lying inside
// another's. Such overlaps let a small archive expand without bound (a zip
// bomb); no archive writer makes them. An entry's span is its local header
// with its name and extra field, its compressed data and, when flagged, the
// smallest data descriptor. Local headers are read in file order through a
// read-ahead block, so dense archives cost few reads. A local header that
// cannot be read gives the shortest span its central record allows;
// opening that entry reports it.
Status check_no_overlap(const detail::Source& src, const std::vector<Entry>& entries) {
  struct Span {
    std::uint64_t start, end;
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  };
  // The span's end after a local header of `header_len` bytes at its start.
  auto span_end = [&](const Entry& e, std::uint64_t header_len) {
    return add(add(e.local_header_offset, header_len),
               add(e.compressed_size, (e.flags & 8) ? 12 : 0));
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const Entry& e : entries)
    spans.push_back({e.local_header_offset, span_end(e, kLocalSize + e.raw_name.size())});
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return spans[a].start < spans[b].start; });

  constexpr std::size_t kReadAhead = 16 * 1024;
  std::vector<std::uint8_t> block(kReadAhead);
  std::uint64_t block_pos = 0, block_len = 0;
  const std::uint64_t size = src.size();
  for (std::size_t i : order) {
    const std::uint64_t at = spans[i].start;
    if (!fits(at, kLocalSize, size)) continue;
    if (at < block_pos || at + kLocalSize > block_pos + block_len) {
      block_pos = at;
      block_len = std::min<std::uint64_t>(kReadAhead, size - at);
      if (auto ok = read_exact(src, block_pos, block.data(), static_cast<std::size_t>(block_len));
          !ok)
        return ok;
    }
    const std::uint8_t* h = &block[at - block_pos];
    if (u32(h) != kLocalSig) continue;
    spans[i].end = span_end(entries[i], kLocalSize + u16(h + 26) + u16(h + 28));
  }
  for (std::size_t k = 1; k < order.size(); ++k)
    if (spans[order[k - 1]].end > spans[order[k]].start)
      return std::unexpected(damaged("Overlapping entries"));
  return {};
}

}  // namespace

// ---- Archive ---------------------------------------------------------------

Archive::Archive(std::unique_ptr<detail::Source> source) : source_(std::move(source)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(platform::InputFile file) {
  return read_directory(std::make_unique<detail::Source>(std::move(file)));
}

Result<Archive> Archive::open_bytes(std::string bytes) {
  return read_directory(std::make_unique<detail::Source>(std::move(bytes)));
}

Result<Archive> Archive::read_directory(std::unique_ptr<detail::Source> source) {
  Result<EndRecord> end = find_end_record(*source);
  if (!end) return end.failure();
  if (end->entries > end->dir_size / kCentralSize)
    return std::unexpected(damaged("central directory is too small for its entries"));

  // Offsets are relative to the archive's start; with data put in front of
  // the archive (self-extractors) they are off by the size of that data.
  std::uint64_t base =
      end->end_pos - end->dir_size - std::min(end->dir_offset, end->end_pos - end->dir_size);
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(end->dir_size));
  if (end->entries > 0) {
    std::uint64_t dir_pos = end->dir_offset + base;
    // A ZIP64 offset can point anywhere; the directory must lie before its
    // end record.
    if (!fits(dir_pos, end->dir_size, end->end_pos))
      return std::unexpected(damaged("central directory offset is beyond the end of the archive"));
    if (auto ok = read_exact(*source, dir_pos, dir.data(), dir.size()); !ok) return ok.failure();
  }

  Archive archive(std::move(source));
  archive.entries_.reserve(static_cast<std::size_t>(end->entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (dir.size() - pos < kCentralSize || u32(&dir[pos]) != kCentralSig)
      return std::unexpected(damaged("Invalid Central Directory header"));
    const std::uint8_t* h = &dir[pos];
    std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    if (dir.size() - pos - kCentralSize < name_len + extra_len + comment_len)
      return std::unexpected(damaged("Invalid Central Directory header"));

    Entry e;
    e.version_made_by = u16(h + 4);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    e.external_attributes = u32(h + 38);
    e.local_header_offset = u32(h + 42);
    const std::uint8_t* name = h + kCentralSize;
    e.raw_name.assign(reinterpret_cast<const char*>(name), name_len);
    e.name = (e.flags & 0x800) ? text::repair_utf8(e.raw_name) : cp437_to_utf8(e.raw_name);
    if (!read_extra_fields(e, name + name_len, extra_len, e.uncompressed_size == 0xffffffff,
                           e.compressed_size == 0xffffffff, e.local_header_offset == 0xffffffff))
      return std::unexpected(damaged("missing ZIP64 extra field"));
    e.local_header_offset += base;
    e.encrypted = (e.flags & 0x41) != 0 || e.method == kAes;
    e.is_dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    e.is_symlink = (e.version_made_by >> 8) == kUnixHost &&
                   ((e.external_attributes >> 16) & kFileTypeMask) == kSymlinkType;
    e.enclosed_name = paths::enclosed_name(e.name);
    archive.entries_.push_back(std::move(e));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  if (auto ok = check_no_overlap(*archive.source_, archive.entries_); !ok) return ok.failure();
  archive.data_offsets_.assign(archive.entries_.size(), 0);
  return archive;
}

Status Archive::check_entry(std::size_t index) const {
  const Entry& e = entries_[index];
  if (e.encrypted) return std::unexpected(unsupported(kPasswordRequired));
  if (!detail::decodes(e.method)) return std::unexpected(unsupported(kMethodNotSupported));
  if (e.method == kStored && e.compressed_size != e.uncompressed_size)
    return std::unexpected(damaged("stored entry sizes differ"));
  if (auto pos = data_offset(index); !pos) return pos.failure();
  return {};
}

Result<std::uint64_t> Archive::data_offset(std::size_t index) const {
  if (data_offsets_[index] != 0) return data_offsets_[index];
  const Entry& e = entries_[index];
  const std::uint64_t size = source_->size();
  // The local name must equal the central one, so both are read in one go.
  const std::size_t header_len = kLocalSize + e.raw_name.size();
  if (!fits(e.local_header_offset, header_len, size))
    return std::unexpected(damaged("Invalid local file header"));
  std::string h(header_len, '\0');
  if (auto ok = read_exact(*source_, e.local_header_offset, h.data(), header_len); !ok)
    return ok.failure();
  const auto* b = reinterpret_cast<const std::uint8_t*>(h.data());
  std::size_t name_len = u16(b + 26), extra_len = u16(b + 28);
  if (u32(b) != kLocalSig || u16(b + 8) != e.method || name_len != e.raw_name.size() ||
      std::string_view(h).substr(kLocalSize) != e.raw_name)
    return std::unexpected(damaged("Invalid local file header"));
  std::uint64_t data_pos = e.local_header_offset + header_len + extra_len;
  if (!fits(data_pos, e.compressed_size, size))
    return std::unexpected(damaged("entry data runs past the end of the archive"));
  data_offsets_[index] = data_pos;
  return data_pos;
}

Result<EntryReader> Archive::open_entry(std::size_t index) const {
  if (auto ok = check_entry(index); !ok) return ok.failure();
  const Entry& e = entries_[index];
  std::unique_ptr<detail::Decoder> decoder = detail::make_decoder(e);
  auto in = std::make_unique<detail::CompressedStream>(source_.get(), data_offsets_[index],
                                                       e.compressed_size);
  return EntryReader(&e, std::move(in), std::move(decoder));
}

// ---- EntryReader -------------------------------------------------------------

EntryReader::EntryReader(const Entry* entry, std::unique_ptr<detail::CompressedStream> in,
                         std::unique_ptr<detail::Decoder> decoder)
    : entry_(entry), in_(std::move(in)), decoder_(std::move(decoder)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(void* buf, std::size_t len) {
  if (failure_) return std::unexpected(*failure_);
  if (done_ || len == 0) return 0;
  auto fail = [this](std::string text) -> Result<std::size_t> {
    failure_ = text;
    return std::unexpected(std::move(text));
  };
  std::uint64_t left = entry_->uncompressed_size - produced_;
  if (left == 0) {
    // All declared bytes are out: the compressed data must end here.
    std::uint8_t extra;
    Result<std::size_t> n = decoder_->read(*in_, &extra, 1);
    if (!n) return fail(n.error());
    if (*n > 0) return fail(damaged("entry data is longer than its declared size"));
    if (crc_ != entry_->crc32) return fail(std::string(kInvalidChecksum));
    done_ = true;
    return 0;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({len, left, 1u << 30}));
  Result<std::size_t> n = decoder_->read(*in_, static_cast<std::uint8_t*>(buf), want);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(damaged("entry data is shorter than its declared size"));
  crc_ = static_cast<std::uint32_t>(
      crc32(crc_, static_cast<const Bytef*>(buf), static_cast<uInt>(*n)));
  produced_ += *n;
  return *n;
}

}  // namespace zip
