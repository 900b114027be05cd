#include "bepinex/pe_version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.h"
#include "platform/platform.h"

namespace bepinex {
namespace {

constexpr std::uint64_t kMaxFileSize = 256u << 20;
constexpr std::uint32_t kResourceTypeVersion = 16;  // RT_VERSION

// Bounded little-endian reads: false when [offset, offset + size) is not
// inside the bytes.
struct Bytes {
  std::string_view data;

  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data.size() && size <= data.size() - offset;
  }
  bool u16(std::uint64_t offset, std::uint16_t& out) const {
    if (!has(offset, 2)) return false;
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    out = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
  }
  bool u32(std::uint64_t offset, std::uint32_t& out) const {
    std::uint16_t lo = 0, hi = 0;
    if (!u16(offset, lo) || !u16(offset + 2, hi)) return false;
    out = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
    return true;
  }
};

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

struct Image {
  Bytes bytes;
  std::vector<Section> sections;

  // The file offset of `size` bytes at `rva`, all inside one section's raw
  // data and inside the file.
  std::optional<std::uint64_t> offset_of(std::uint32_t rva, std::uint64_t size) const {
    for (const auto& s : sections) {
      if (rva < s.virtual_address) continue;
      std::uint64_t into = rva - s.virtual_address;
      if (into > s.raw_size || size > s.raw_size - into) continue;
      std::uint64_t offset = static_cast<std::uint64_t>(s.raw_offset) + into;
      if (!bytes.has(offset, size)) return std::nullopt;
      return offset;
    }
    return std::nullopt;
  }
};

// Reads the DOS and PE headers and the section table; none when malformed.
std::optional<Image> read_headers(std::string_view data, std::uint32_t& resource_rva,
                                  std::uint32_t& resource_size) {
  Image image{Bytes{data}, {}};
  const Bytes& b = image.bytes;
  if (!b.has(0, 64) || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  std::uint32_t pe = 0;
  if (!b.u32(0x3c, pe) || !b.has(pe, 24) || data.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;
  std::uint16_t section_count = 0, optional_size = 0, magic = 0;
  if (!b.u16(pe + 6, section_count) || !b.u16(pe + 20, optional_size)) return std::nullopt;
  std::uint64_t optional = static_cast<std::uint64_t>(pe) + 24;
  if (!b.has(optional, optional_size) || !b.u16(optional, magic)) return std::nullopt;
  std::uint64_t count_at = 0;
  if (magic == 0x10b)
    count_at = 92;  // PE32
  else if (magic == 0x20b)
    count_at = 108;  // PE32+
  else
    return std::nullopt;
  std::uint32_t directory_count = 0;
  constexpr std::uint32_t kResourceDirectory = 2;
  std::uint64_t directory_at = count_at + 4 + kResourceDirectory * 8;
  if (count_at + 4 > optional_size || !b.u32(optional + count_at, directory_count) ||
      directory_count <= kResourceDirectory || directory_at + 8 > optional_size ||
      !b.u32(optional + directory_at, resource_rva) ||
      !b.u32(optional + directory_at + 4, resource_size))
    return std::nullopt;
  std::uint64_t table = optional + optional_size;
  if (!b.has(table, static_cast<std::uint64_t>(section_count) * 40)) return std::nullopt;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    Section s;
    std::uint64_t at = table + static_cast<std::uint64_t>(i) * 40;
    b.u32(at + 12, s.virtual_address);
    b.u32(at + 16, s.raw_size);
    b.u32(at + 20, s.raw_offset);
    image.sections.push_back(s);
  }
  return image;
}

// The resource directory, read through the image's sections; offsets inside
// it are relative to its start.
struct Resources {
  const Image& image;
  std::uint32_t rva;
  std::uint32_t size;

  std::optional<std::uint64_t> at(std::uint32_t offset, std::uint32_t length) const {
    if (offset > size || length > size - offset) return std::nullopt;
    return image.offset_of(rva + offset, length);
  }

  // The entry of the directory at `dir` whose id is `id` (any entry when
  // none): its data field. Named entries count only for "any".
  std::optional<std::uint32_t> entry(std::uint32_t dir, std::optional<std::uint32_t> id) const {
    auto head = at(dir, 16);
    std::uint16_t named = 0, ids = 0;
    if (!head || !image.bytes.u16(*head + 12, named) || !image.bytes.u16(*head + 14, ids))
      return std::nullopt;
    std::uint32_t count = static_cast<std::uint32_t>(named) + ids;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto e = at(dir + 16 + i * 8, 8);
      if (!e) return std::nullopt;
      std::uint32_t name = 0, data = 0;
      image.bytes.u32(*e, name);
      image.bytes.u32(*e + 4, data);
      if (!id || (!(name & 0x80000000u) && name == *id)) return data;
    }
    return std::nullopt;
  }
};

// The UTF-16LE text at [from, end), up to its first NUL.
std::string utf16_to_utf8(const Bytes& b, std::uint64_t from, std::uint64_t end) {
  std::u16string units;
  for (std::uint64_t at = from; at + 2 <= end; at += 2) {
    std::uint16_t unit = 0;
    b.u16(at, unit);
    if (unit == 0) break;
    units += static_cast<char16_t>(unit);
  }
  return text::utf16_to_utf8(units);
}

// One block of the version resource: wLength, wValueLength, wType, then the
// NUL-terminated UTF-16 key, then (4-byte aligned) the value, then (aligned)
// the children, all inside [start, start + wLength).
struct Block {
  std::uint64_t start = 0, end = 0;
  std::string key;
  std::uint64_t value = 0;     // where the value starts
  std::uint64_t children = 0;  // where the children start (may equal end)
};

std::uint64_t align4(std::uint64_t base, std::uint64_t at) {
  return base + ((at - base + 3) & ~std::uint64_t{3});
}

std::optional<Block> read_block(const Bytes& b, std::uint64_t base, std::uint64_t start,
                                std::uint64_t limit) {
  std::uint16_t length = 0, value_length = 0, type = 0;
  if (!b.u16(start, length) || !b.u16(start + 2, value_length) || !b.u16(start + 4, type))
    return std::nullopt;
  if (length < 6 || start + length > limit) return std::nullopt;
  Block block;
  block.start = start;
  block.end = start + length;
  std::uint64_t key_end = start + 6;
  while (true) {
    std::uint16_t unit = 0;
    if (key_end + 2 > block.end || !b.u16(key_end, unit)) return std::nullopt;
    key_end += 2;
    if (unit == 0) break;
  }
  block.key = utf16_to_utf8(b, start + 6, key_end);
  block.value = std::min(align4(base, key_end), block.end);
  // Text values count UTF-16 units, binary ones bytes.
  std::uint64_t value_bytes = type == 1 ? std::uint64_t{value_length} * 2 : value_length;
  block.children =
      std::min(align4(base, std::min(block.value + value_bytes, block.end)), block.end);
  return block;
}

// The first child of `parent` with the key `key` (the first child at all
// when `key` is empty).
std::optional<Block> find_child(const Bytes& b, std::uint64_t base, const Block& parent,
                                std::string_view key) {
  std::uint64_t at = parent.children;
  while (at + 6 <= parent.end) {
    auto child = read_block(b, base, at, parent.end);
    if (!child) return std::nullopt;
    if (key.empty() || child->key == key) return child;
    at = align4(base, child->end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pe_product_version(std::string_view data) {
  std::uint32_t resource_rva = 0, resource_size = 0;
  auto image = read_headers(data, resource_rva, resource_size);
  if (!image || resource_rva == 0 || resource_size == 0) return std::nullopt;
  Resources res{*image, resource_rva, resource_size};

  // Type RT_VERSION, then its first name, then its first language. The high
  // bit marks a subdirectory; the leaf is a data entry.
  auto type = res.entry(0, kResourceTypeVersion);
  if (!type || !(*type & 0x80000000u)) return std::nullopt;
  auto name = res.entry(*type & 0x7fffffffu, std::nullopt);
  if (!name || !(*name & 0x80000000u)) return std::nullopt;
  auto language = res.entry(*name & 0x7fffffffu, std::nullopt);
  if (!language || (*language & 0x80000000u)) return std::nullopt;
  auto leaf = res.at(*language, 16);
  std::uint32_t data_rva = 0, data_size = 0;
  if (!leaf || !image->bytes.u32(*leaf, data_rva) || !image->bytes.u32(*leaf + 4, data_size))
    return std::nullopt;
  // The data entry's address is an RVA of its own, not resource-relative.
  auto info = image->offset_of(data_rva, data_size);
  if (!info) return std::nullopt;

  const Bytes& b = image->bytes;
  std::uint64_t base = *info;
  auto root = read_block(b, base, base, base + data_size);
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  auto strings = find_child(b, base, *root, "StringFileInfo");
  if (!strings) return std::nullopt;
  auto table = find_child(b, base, *strings, "");
  if (!table) return std::nullopt;
  auto version = find_child(b, base, *table, "ProductVersion");
  if (!version) return std::nullopt;
  return utf16_to_utf8(b, version->value, version->end);
}

std::optional<std::string> read_product_version(const std::filesystem::path& file) {
  auto in = platform::InputFile::open(file);
  if (!in || in->size() > kMaxFileSize) return std::nullopt;
  std::string data(static_cast<std::size_t>(in->size()), '\0');
  auto got = in->read_at(0, data.data(), data.size());
  if (!got || *got != data.size()) return std::nullopt;
  return pe_product_version(data);
}

}  // namespace bepinex
