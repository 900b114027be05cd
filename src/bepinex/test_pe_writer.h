// A tiny PE writer for tests and fuzz seeds: a 64-bit (or 32-bit) DLL image
// with one .rsrc section holding a version resource, and the knobs needed to
// build damaged ones. Header-only so it stays out of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bepinex::testing {

struct PeOptions {
  // The StringFileInfo strings of the one string table, in order; none: no
  // version resource at all.
  std::optional<std::vector<std::pair<std::string, std::string>>> strings =
      std::vector<std::pair<std::string, std::string>>{};
  bool pe32 = false;  // the 32-bit optional header instead of PE32+
  std::string string_table_key = "040904b0";
};

inline void pe_put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void pe_put32(std::string& s, std::uint32_t v) {
  pe_put16(s, v & 0xffff);
  pe_put16(s, v >> 16);
}
inline void pe_set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void pe_pad4(std::string& s) {
  while (s.size() % 4) s += '\0';
}
// ASCII (or Latin-1 byte) text as UTF-16LE, with the terminating NUL.
inline std::string pe_utf16z(std::string_view text) {
  std::string out;
  for (unsigned char c : text) pe_put16(out, c);
  pe_put16(out, 0);
  return out;
}

// One version-resource block; `value_units` is wValueLength.
inline std::string pe_block(std::string_view key, const std::string& value,
                            std::uint16_t value_units, std::uint16_t type,
                            const std::vector<std::string>& children) {
  std::string b(6, '\0');
  b += pe_utf16z(key);
  pe_pad4(b);
  b += value;
  for (const auto& child : children) {
    pe_pad4(b);
    b += child;
  }
  b[0] = static_cast<char>(b.size() & 0xff);
  b[1] = static_cast<char>((b.size() >> 8) & 0xff);
  b[2] = static_cast<char>(value_units & 0xff);
  b[3] = static_cast<char>(value_units >> 8);
  b[4] = static_cast<char>(type);
  return b;
}

inline std::string pe_version_info(const std::vector<std::pair<std::string, std::string>>& strings,
                                   const std::string& table_key) {
  std::vector<std::string> string_blocks;
  for (const auto& [key, value] : strings) {
    std::string text = pe_utf16z(value);
    string_blocks.push_back(
        pe_block(key, text, static_cast<std::uint16_t>(text.size() / 2), 1, {}));
  }
  std::string table = pe_block(table_key, "", 0, 1, string_blocks);
  std::string string_info = pe_block("StringFileInfo", "", 0, 1, {table});
  std::string translation;
  pe_put16(translation, 0x0409);
  pe_put16(translation, 0x04b0);
  std::string var = pe_block("Translation", translation, 4, 0, {});
  std::string var_info = pe_block("VarFileInfo", "", 0, 1, {var});
  std::string fixed;
  pe_put32(fixed, 0xfeef04bd);
  pe_put32(fixed, 0x00010000);
  while (fixed.size() < 52) pe_put32(fixed, 0);
  return pe_block("VS_VERSION_INFO", fixed, 52, 0, {string_info, var_info});
}

// The whole DLL image.
inline std::string build_pe(const PeOptions& options = {}) {
  constexpr std::uint32_t kSectionRva = 0x1000;
  constexpr std::uint32_t kSectionOffset = 0x200;
  // The resource section: type 16 > name 1 > language 0x409 > data entry.
  std::string rsrc;
  if (options.strings) {
    auto directory = [&rsrc](std::uint32_t id, std::uint32_t data) {
      pe_put32(rsrc, 0);
      pe_put32(rsrc, 0);
      pe_put32(rsrc, 0);
      pe_put16(rsrc, 0);  // named entries
      pe_put16(rsrc, 1);  // id entries
      pe_put32(rsrc, id);
      pe_put32(rsrc, data);
    };
    directory(16, 0x80000000u | 0x18);
    directory(1, 0x80000000u | 0x30);
    directory(0x409, 0x48);
    std::string info = pe_version_info(*options.strings, options.string_table_key);
    pe_put32(rsrc, kSectionRva + 0x58);
    pe_put32(rsrc, static_cast<std::uint32_t>(info.size()));
    pe_put32(rsrc, 0);
    pe_put32(rsrc, 0);
    rsrc.resize(0x58, '\0');
    rsrc += info;
  } else {
    rsrc.assign(16, '\0');  // an empty resource directory
  }
  std::uint32_t raw_size = static_cast<std::uint32_t>((rsrc.size() + 0x1ff) & ~std::size_t{0x1ff});

  std::string pe(0x40, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe_set32(pe, 0x3c, 0x40);
  pe += std::string("PE\0\0", 4);
  const std::uint16_t optional_size = options.pe32 ? 224 : 240;
  pe_put16(pe, options.pe32 ? 0x14c : 0x8664);
  pe_put16(pe, 1);  // sections
  pe_put32(pe, 0);
  pe_put32(pe, 0);
  pe_put32(pe, 0);
  pe_put16(pe, optional_size);
  pe_put16(pe, 0x2022);
  std::size_t optional = pe.size();
  pe.resize(optional + optional_size, '\0');
  pe[optional] = 0x0b;
  pe[optional + 1] = options.pe32 ? 0x01 : 0x02;
  std::size_t count_at = optional + (options.pe32 ? 92 : 108);
  pe_set32(pe, count_at, 16);
  pe_set32(pe, count_at + 4 + 2 * 8, kSectionRva);
  pe_set32(pe, count_at + 4 + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
  std::string section(".rsrc\0\0\0", 8);
  pe_put32(section, static_cast<std::uint32_t>(rsrc.size()));
  pe_put32(section, kSectionRva);
  pe_put32(section, raw_size);
  pe_put32(section, kSectionOffset);
  section.resize(40, '\0');
  pe += section;
  pe.resize(kSectionOffset, '\0');
  pe += rsrc;
  pe.resize(kSectionOffset + raw_size, '\0');
  return pe;
}

// A DLL whose product version is `version` (after a FileVersion string).
inline std::string build_pe_with_version(std::string_view version) {
  PeOptions options;
  options.strings = {{"CompanyName", "Test"},
                     {"FileVersion", "1.2.3.4"},
                     {"ProductVersion", std::string(version)}};
  return build_pe(options);
}

}  // namespace bepinex::testing
