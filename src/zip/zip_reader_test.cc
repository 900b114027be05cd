#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "testing.h"
#include "zip/test_zip_writer.h"

namespace zip {
namespace {

using testing::build_zip;
using testing::WriterEntry;
using testing::WriterOptions;
using testing_support::TempDir;

// Text that compresses a little but not trivially: words from a small
// vocabulary with random bytes between them.
std::string sample_data(std::size_t size, unsigned seed) {
  static const char* words[] = {"plugin ", "BepInEx ", "config\n", "QuillMarsh ", "0123456789"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % 5];
    out += static_cast<char>(rng());
  }
  out.resize(size);
  return out;
}

// Reads a whole entry in pieces of `chunk` bytes.
Result<std::string> read_entry(const Archive& archive, std::size_t index, std::size_t chunk = 8192) {
  Result<EntryReader> reader = archive.open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    Result<std::size_t> n = reader->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The entry's data, or "error: <text>".
std::string read_or_error(const Archive& archive, std::size_t index, std::size_t chunk = 8192) {
  auto data = read_entry(archive, index, chunk);
  return data ? *data : "error: " + data.error();
}

Archive open_file(const std::filesystem::path& path) {
  auto file = platform::InputFile::open(path);
  EXPECT_TRUE(file.has_value()) << path;
  auto archive = Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value()) << archive.error();
  return std::move(*archive);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(ZipReader, EveryWrittenMethodRoundTrips) {
  const std::uint16_t methods[] = {kStored, kDeflate, kBzip2, kLzma, kXz, kZstd};
  for (bool zip64 : {false, true}) {
    std::vector<WriterEntry> entries;
    for (std::uint16_t m : methods) {
      entries.push_back({.name = "m" + std::to_string(m) + ".bin", .data = sample_data(300000, m), .method = m});
      entries.push_back({.name = "empty" + std::to_string(m), .data = "", .method = m});
    }
    auto archive = Archive::open_bytes(build_zip(entries, {.zip64 = zip64}));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Odd piece sizes cross every block and window boundary.
      for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}, std::size_t{1}}) {
        if (chunk == 1 && entries[i].data.size() > 0 && i % 4 != 0) continue;  // keep it quick
        auto data = read_entry(*archive, i, chunk);
        ASSERT_TRUE(data) << entries[i].name << ": " << data.error();
        EXPECT_TRUE(*data == entries[i].data) << entries[i].name << " zip64=" << zip64 << " chunk=" << chunk;
      }
    }
  }
}

TEST(ZipReader, ArchivesMadeByPython) {
  TempDir dir;
  testing_support::write_file(dir / "data.bin", sample_data(200000, 7));
  run("cd '" + dir.path().string() + "' && python3 -c \"\n"
      "import zipfile\n"
      "data = open('data.bin','rb').read()\n"
      "for name, method in [('stored', zipfile.ZIP_STORED), ('deflate', zipfile.ZIP_DEFLATED),\n"
      "                     ('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)]:\n"
      "    with zipfile.ZipFile(name + '.zip', 'w', method) as z:\n"
      "        z.writestr('dir/', '')\n"
      "        z.writestr('dir/data.bin', data)\n"
      "        with z.open('forced64.bin', 'w', force_zip64=True) as f: f.write(data[:1000])\n"
      "with zipfile.ZipFile('many.zip', 'w') as z:\n"
      "    for i in range(66000): z.writestr('f%d' % i, str(i))\n"
      "\"");
  std::string data = testing_support::read_file(dir / "data.bin");
  for (const char* name : {"stored", "deflate", "bzip2", "lzma"}) {
    Archive archive = open_file(dir / (std::string(name) + ".zip"));
    ASSERT_EQ(archive.size(), 3u) << name;
    EXPECT_TRUE(archive.entry(0).is_dir);
    EXPECT_EQ(archive.entry(1).name, "dir/data.bin");
    EXPECT_TRUE(read_or_error(archive, 1) == data) << name << read_or_error(archive, 1).substr(0, 100);
    EXPECT_EQ(read_or_error(archive, 2), data.substr(0, 1000)) << name;
  }
  // More than 65,535 entries need the ZIP64 end records.
  Archive many = open_file(dir / "many.zip");
  ASSERT_EQ(many.size(), 66000u);
  EXPECT_EQ(many.entry(65999).name, "f65999");
  EXPECT_EQ(read_entry(many, 65999), "65999");
}

TEST(ZipReader, ArchivesMadeBy7z) {
  TempDir dir;
  // Repeats 40,000 bytes apart need Deflate64's distances above 32 KiB, and a
  // long run of one byte its 16-bit length code.
  std::string block = sample_data(40000, 11);
  std::string data = block + std::string(100000, 'x') + block + block + sample_data(300000, 12);
  testing_support::write_file(dir / "big.bin", data);
  testing_support::write_file(dir / "small.txt", "hello");
  std::string in = "cd '" + dir.path().string() + "' && ";
  run(in + "7z a -tzip -mm=Deflate64 -mx=9 d64.zip big.bin small.txt >/dev/null");
  run(in + "7z a -tzip -mm=LZMA lzma.zip big.bin small.txt >/dev/null");
  for (const char* name : {"d64.zip", "lzma.zip"}) {
    Archive archive = open_file(dir / name);
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive.entry(0).method, std::string(name) == "d64.zip" ? kDeflate64 : kLzma);
    for (std::size_t chunk : {std::size_t{8192}, std::size_t{997}}) {
      EXPECT_TRUE(read_or_error(archive, 0, chunk) == data) << name << read_or_error(archive, 0, chunk).substr(0, 100);
      EXPECT_EQ(read_or_error(archive, 1, chunk), "hello") << name;
    }
  }
}

TEST(ZipReader, EntryNamesAndKinds) {
  std::string unicode_extra;
  testing::put16(unicode_extra, 0x7075);
  std::string raw = "old.txt";
  testing::put16(unicode_extra, static_cast<std::uint32_t>(5 + 9));
  unicode_extra += '\x01';
  testing::put32(unicode_extra, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size())));
  unicode_extra += "\xC3\xA9t\xC3\xA9.txt";
  auto archive = Archive::open_bytes(build_zip({
      {.name = "caf\x82.txt", .flags = 0},                // code page 437
      {.name = "bad\xff.txt", .flags = 0x800},            // broken UTF-8
      {.name = raw, .flags = 0, .extra = unicode_extra},  // Info-ZIP Unicode path
      {.name = "folder/"},
      {.name = "win\\folder\\"},
      {.name = "link", .data = "target", .version_made_by = 0x0314, .external_attributes = 0120777u << 16},
      {.name = "file", .version_made_by = 0x0314, .external_attributes = 0100644u << 16},
      {.name = "../escape.dll"},
      {.name = "C:\\escape.dll"},
  }));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entry(0).name, "caf\xC3\xA9.txt");
  EXPECT_EQ(archive->entry(1).name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(archive->entry(2).name, "\xC3\xA9t\xC3\xA9.txt");
  EXPECT_TRUE(archive->entry(3).is_dir);
  EXPECT_TRUE(archive->entry(4).is_dir);
  EXPECT_FALSE(archive->entry(5).is_dir);
  EXPECT_TRUE(archive->entry(5).is_symlink);
  EXPECT_EQ(read_entry(*archive, 5), "target");
  EXPECT_FALSE(archive->entry(6).is_symlink);
  EXPECT_EQ(archive->entry(6).enclosed_name, "file");
  EXPECT_FALSE(archive->entry(7).enclosed_name);
  EXPECT_FALSE(archive->entry(8).enclosed_name);
}

TEST(ZipReader, DataPutInFrontOfTheArchive) {
  for (bool zip64 : {false, true}) {
    auto archive = Archive::open_bytes(
        build_zip({{.name = "a.txt", .data = "alpha", .method = kDeflate}}, {.zip64 = zip64, .prefix = "MZ stub"}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(read_entry(*archive, 0), "alpha");
  }
}

// Errors when opening the archive or an entry.
TEST(ZipReader, RefusedArchivesAndEntries) {
  std::string good = build_zip({{.name = "a.txt", .data = sample_data(5000, 1), .method = kDeflate}});
  std::string bad_local = good;
  bad_local[30] = 'b';  // the local header's name differs from the directory's
  struct Case {
    const char* what;
    std::string bytes;
    std::string open_error;   // empty: the archive opens
    std::string entry_error;  // of open_entry(0)
  } cases[] = {
      {"not a zip", "just some text, certainly not an archive", "invalid Zip archive: Could not find central directory end", ""},
      {"empty file", "", "invalid Zip archive: Could not find central directory end", ""},
      {"cut in half", good.substr(0, good.size() / 2), "invalid Zip archive: Could not find central directory end", ""},
      {"end record only", good.substr(good.size() - 22), "invalid Zip archive: central directory is larger than the archive", ""},
      {"encrypted", build_zip({{.name = "a", .data = "x", .flags = 1}}), "",
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES", build_zip({{.name = "a", .data = "x", .method = 99}}), "",
       "unsupported Zip archive: Password required to decrypt file"},
      {"imploded", build_zip({{.name = "a", .data = "x", .method = 6}}), "",
       "unsupported Zip archive: Compression method not supported"},
      {"local header mismatch", bad_local, "", "invalid Zip archive: Invalid local file header"},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open_bytes(c.bytes);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(archive) << c.what;
      EXPECT_EQ(archive.error(), c.open_error) << c.what;
      continue;
    }
    ASSERT_TRUE(archive) << c.what << ": " << archive.error();
    auto reader = archive->open_entry(0);
    ASSERT_FALSE(reader) << c.what;
    EXPECT_EQ(reader.error(), c.entry_error) << c.what;
  }
}

// Errors while an entry's data is read: damage, lies about sizes, checksums.
TEST(ZipReader, DamagedEntryData) {
  std::string data = sample_data(100000, 3);
  struct Case {
    const char* what;
    WriterEntry entry;
    std::string error;
  };
  std::vector<Case> cases = {
      {"checksum", {.name = "a", .data = data, .method = kDeflate, .crc = 1234}, "Invalid checksum"},
      {"stored checksum", {.name = "a", .data = data, .crc = 1234}, "Invalid checksum"},
      {"declared smaller", {.name = "a", .data = data, .method = kZstd, .uncompressed_size = 1000},
       "invalid Zip archive: entry data is longer than its declared size"},
      {"declared larger", {.name = "a", .data = data, .method = kBzip2, .uncompressed_size = 200000},
       "invalid Zip archive: entry data is shorter than its declared size"},
      {"truncated deflate", {.name = "a", .data = data, .method = kDeflate,
                             .compressed = testing::compress(kDeflate, data).substr(0, 2000)},
       "invalid Zip archive: compressed data ends early"},
      {"garbage deflate", {.name = "a", .data = data, .method = kDeflate, .compressed = std::string(500, '\xff')},
       "invalid Zip archive: invalid block type"},
      {"garbage bzip2", {.name = "a", .data = data, .method = kBzip2, .compressed = "BZh9" + std::string(500, 'q')},
       "invalid Zip archive: corrupt bzip2 stream"},
      {"garbage xz", {.name = "a", .data = data, .method = kXz, .compressed = std::string(500, 'q')},
       "invalid Zip archive: not an XZ stream"},
      {"garbage zstd", {.name = "a", .data = data, .method = kZstd, .compressed = std::string(500, 'q')},
       "invalid Zip archive: Unknown frame descriptor"},
      {"garbage deflate64", {.name = "a", .data = data, .method = kDeflate64, .compressed = std::string(500, '\xff')},
       "invalid Zip archive: invalid Deflate64 block type"},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open_bytes(build_zip({c.entry}));
    ASSERT_TRUE(archive) << c.what;
    auto result = read_entry(*archive, 0);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

TEST(ZipReader, ErrorsRepeatAfterFailure) {
  auto archive = Archive::open_bytes(build_zip({{.name = "a", .data = "abc", .crc = 1}}));
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  char buf[16];
  EXPECT_EQ(reader->read(buf, sizeof buf), 3u);
  EXPECT_EQ(reader->read(buf, sizeof buf).error(), "Invalid checksum");
  EXPECT_EQ(reader->read(buf, sizeof buf).error(), "Invalid checksum");
}

}  // namespace
}  // namespace zip
