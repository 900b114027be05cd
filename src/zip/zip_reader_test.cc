/*
 * Checks the archive reader by opening archives and comparing the entries' bytes, or the whole
 * error text, with what is expected, so rewording an error in the reader breaks tests here.
 * Archives come from two sides: build_zip assembles them from fields, so that a name, size,
 * checksum or compressed stream can be made wrong on purpose, while python3 and 7z, which must be
 * on the path, make real ones in a temporary folder. Entry data is drawn through one read loop
 * whose piece size the tests vary, because decoders tend to fail where a piece ends. The last test
 * goes below the archive and drives its byte source directly, alone and from several threads.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "testing.h"
#include "zip/stream.h"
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
  // The seed alone decides the bytes, and a shorter size with the same seed gives a prefix of the
  // longer text. The modulus below must equal the number of words here. The loop stops at or past
  // `size`, so the last word is usually cut by the resize; size 0 gives an empty string.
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
Result<std::string> read_entry(const Archive& archive, std::size_t index,
                               std::size_t chunk = 8192) {
  // The loop ends only on a read of 0 or a failure. Since 0 comes after the checksum has been
  // verified, a returned string is complete and checked; on a failure the bytes gathered so far
  // are dropped and only the error is passed on.
  Result<EntryReader> reader = archive.open_entry(index);
  if (!reader) return reader.failure();
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    Result<std::size_t> n = reader->read(buf.data(), buf.size());
    if (!n) return n.failure();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The entry's data, or "error: <text>".
std::string read_or_error(const Archive& archive, std::size_t index, std::size_t chunk = 8192) {
  // Folding both outcomes into one string lets a test compare once, and a mismatch then shows the
  // reader's error instead of just a missing value.
  auto data = read_entry(archive, index, chunk);
  return data ? *data : "error: " + data.error();
}

// The open file moves into the archive, which keeps it, so callers hold nothing but the returned
// Archive. Archive can be moved but not copied, hence the move out of the result.
Archive open_file(const std::filesystem::path& path) {
  auto file = platform::InputFile::open(path);
  EXPECT_TRUE(file.has_value()) << path;
  auto archive = Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value()) << archive.error();
  return std::move(*archive);
}

// The commands rely on a POSIX shell: they use single quotes, `&&` and pipes. ASSERT_EQ leaves
// only this helper when a command fails; the calling test is marked failed but goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(ZipReader, EveryWrittenMethodRoundTrips) {
  // Deflate64 is not in this list; it is covered by the 7z archives and by the hand-written token
  // streams further down.
  const std::uint16_t methods[] = {kStored, kDeflate, kBzip2, kLzma, kXz, kZstd};
  for (bool zip64 : {false, true}) {
    std::vector<WriterEntry> entries;
    for (std::uint16_t m : methods) {
      // Each method adds two entries, so even indexes hold 300,000 bytes and odd ones are empty.
      // The method number doubles as the seed, which gives each method different data: a reader
      // that mixed up two entries would be noticed.
      entries.push_back(
          {.name = "m" + std::to_string(m) + ".bin", .data = sample_data(300000, m), .method = m});
      entries.push_back({.name = "empty" + std::to_string(m), .data = "", .method = m});
    }
    auto archive = Archive::open_bytes(build_zip(entries, {.zip64 = zip64}));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Odd piece sizes cross every block and window boundary.
      for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4093}, std::size_t{1}}) {
        // Non-empty entries sit at even indexes, so byte-by-byte reading is left to indexes 0, 4
        // and 8: stored, bzip2 and XZ. The empty entries run at every piece size.
        if (chunk == 1 && entries[i].data.size() > 0 && i % 4 != 0) continue;  // keep it quick
        auto data = read_entry(*archive, i, chunk);
        ASSERT_TRUE(data) << entries[i].name << ": " << data.error();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 300,000-byte strings.
        EXPECT_TRUE(*data == entries[i].data)
            << entries[i].name << " zip64=" << zip64 << " chunk=" << chunk;
      }
    }
  }
}

TEST(ZipReader, ArchivesMadeByPython) {
  TempDir dir;
  testing_support::write_file(dir / "data.bin", sample_data(200000, 7));
  // The script sits in shell double quotes, so its Python strings must use single quotes.
  // force_zip64 gives an entry of only 1,000 bytes a ZIP64 field, which otherwise would take
  // gigabytes of data to reach.
  run("cd '" + dir.path().string() +
      "' && python3 -c \"\n"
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
    // The order is that of the writes in the script: the folder, the full data, then the forced
    // ZIP64 entry.
    ASSERT_EQ(archive.size(), 3u) << name;
    EXPECT_TRUE(archive.entry(0).is_dir);
    EXPECT_EQ(archive.entry(1).name, "dir/data.bin");
    EXPECT_TRUE(read_or_error(archive, 1) == data)
        << name << read_or_error(archive, 1).substr(0, 100);
    EXPECT_EQ(read_or_error(archive, 2), data.substr(0, 1000)) << name;
  }
  // Written to a pipe, entries carry data descriptors after their data.
  run("cd '" + dir.path().string() +
      "' && python3 -c \"\n"
      "import sys, zipfile\n"
      "data = open('data.bin','rb').read()\n"
      "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(3): z.writestr('s%d.bin' % i, data[i * 1000:])\n"
      "\" | cat > streamed.zip");
  Archive streamed = open_file(dir / "streamed.zip");
  ASSERT_EQ(streamed.size(), 3u);
  // Flag bit 3 (value 8) says that the sizes and checksum follow the data. Checking it confirms
  // that writing through the pipe really produced such entries; otherwise the read below would
  // repeat the ordinary case. Entry 2 was written from data[2000:].
  EXPECT_TRUE(streamed.entry(2).flags & 8);
  EXPECT_TRUE(read_or_error(streamed, 2) == data.substr(2000));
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
  // The block starts at 0, 140,000 and 180,000. The second copy is 140,000 bytes after the first,
  // out of reach even for a 64 KiB window; the third is 40,000 after the second, beyond Deflate's
  // 32 KiB but within Deflate64's reach.
  std::string data = block + std::string(100000, 'x') + block + block + sample_data(300000, 12);
  testing_support::write_file(dir / "big.bin", data);
  testing_support::write_file(dir / "small.txt", "hello");
  std::string in = "cd '" + dir.path().string() + "' && ";
  run(in + "7z a -tzip -mm=Deflate64 -mx=9 d64.zip big.bin small.txt >/dev/null");
  run(in + "7z a -tzip -mm=LZMA lzma.zip big.bin small.txt >/dev/null");
  for (const char* name : {"d64.zip", "lzma.zip"}) {
    Archive archive = open_file(dir / name);
    ASSERT_EQ(archive.size(), 2u);
    // This guards the premise: if 7z had chosen another method for the big file, the reads below
    // would pass without touching the decoder under test.
    EXPECT_EQ(archive.entry(0).method, std::string(name) == "d64.zip" ? kDeflate64 : kLzma);
    for (std::size_t chunk : {std::size_t{8192}, std::size_t{997}}) {
      EXPECT_TRUE(read_or_error(archive, 0, chunk) == data)
          << name << read_or_error(archive, 0, chunk).substr(0, 100);
      EXPECT_EQ(read_or_error(archive, 1, chunk), "hello") << name;
    }
  }
}

TEST(ZipReader, EntryNamesAndKinds) {
  std::string unicode_extra;
  // Builds an 18-byte extra field: a 2-byte ID, a 2-byte size, then 14 bytes counted by that size,
  // namely a version byte, a 4-byte CRC-32 and a 9-byte UTF-8 name. The CRC is taken over the
  // stored name "old.txt", which ties the field to that name; a changed `raw` needs a new CRC, and
  // a changed UTF-8 name a new size.
  testing::put16(unicode_extra, 0x7075);
  std::string raw = "old.txt";
  testing::put16(unicode_extra, static_cast<std::uint32_t>(5 + 9));
  unicode_extra += '\x01';
  testing::put32(unicode_extra, static_cast<std::uint32_t>(crc32(
                                    0, reinterpret_cast<const Bytef*>(raw.data()), raw.size())));
  unicode_extra += "\xC3\xA9t\xC3\xA9.txt";
  // The first three entries set their flags because the UTF-8 flag (0x800) decides how the bytes
  // are read. In 0x0314 the high byte 3 means Unix, which makes the upper 16 bits of the
  // attributes a file mode: 0120777 is a link and 0100644 a regular file. The octal values are
  // unsigned because the link's mode shifted by 16 reaches the top bit of a 32-bit integer.
  auto archive = Archive::open_bytes(build_zip({
      {.name = "caf\x82.txt", .flags = 0},                // code page 437
      {.name = "bad\xff.txt", .flags = 0x800},            // broken UTF-8
      {.name = raw, .flags = 0, .extra = unicode_extra},  // Info-ZIP Unicode path
      {.name = "folder/"},
      {.name = "win\\folder\\"},
      {.name = "link",
       .data = "target",
       .version_made_by = 0x0314,
       .external_attributes = 0120777u << 16},
      {.name = "file", .version_made_by = 0x0314, .external_attributes = 0100644u << 16},
      {.name = "../escape.dll"},
      {.name = "C:\\escape.dll"},
  }));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entry(0).name, "caf\xC3\xA9.txt");
  // The lone 0xFF byte becomes one U+FFFD, three bytes in UTF-8, and the text around it survives.
  EXPECT_EQ(archive->entry(1).name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(archive->entry(2).name, "\xC3\xA9t\xC3\xA9.txt");
  EXPECT_TRUE(archive->entry(3).is_dir);
  EXPECT_TRUE(archive->entry(4).is_dir);
  EXPECT_FALSE(archive->entry(5).is_dir);
  EXPECT_TRUE(archive->entry(5).is_symlink);
  // A link's target is stored as the entry's ordinary data, so it is read like a file.
  EXPECT_EQ(read_entry(*archive, 5), "target");
  EXPECT_FALSE(archive->entry(6).is_symlink);
  EXPECT_EQ(archive->entry(6).enclosed_name, "file");
  // Neither climbing with ".." nor naming a drive makes the archive unreadable: the entry is
  // listed, but without a path for extraction.
  EXPECT_FALSE(archive->entry(7).enclosed_name);
  EXPECT_FALSE(archive->entry(8).enclosed_name);
}

TEST(ZipReader, DataPutInFrontOfTheArchive) {
  for (bool zip64 : {false, true}) {
    // Seven bytes stand before the first local header, so the entry is found only if
    // local_header_offset counts them. Both directory forms are tried because ZIP64 adds end
    // records that carry their own directory offset.
    auto archive =
        Archive::open_bytes(build_zip({{.name = "a.txt", .data = "alpha", .method = kDeflate}},
                                      {.zip64 = zip64, .prefix = "MZ stub"}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(read_entry(*archive, 0), "alpha");
  }
}

// Errors when opening the archive or an entry.
TEST(ZipReader, RefusedArchivesAndEntries) {
  std::string good =
      build_zip({{.name = "a.txt", .data = sample_data(5000, 1), .method = kDeflate}});
  std::string bad_local = good;
  // The fixed part of a local header is 30 bytes long, so byte 30 is the first letter of "a.txt".
  // The directory is left alone, which is why this archive still opens and the mismatch appears
  // only when the entry is checked.
  bad_local[30] = 'b';  // the local header's name differs from the directory's
  // One of the two error strings is filled in for each case, depending on the stage that refuses.
  // The 22 bytes in "end record only" are an end record without a comment; it still describes a
  // directory that was cut away. Method 99 is refused as encrypted although its flag bit is not
  // set, whereas method 6 is merely one the reader does not decode.
  struct Case {
    const char* what;
    std::string bytes;
    std::string open_error;   // empty: the archive opens
    std::string entry_error;  // of open_entry(0)
  } cases[] = {
      {"not a zip", "just some text, certainly not an archive",
       "invalid Zip archive: Could not find central directory end", ""},
      {"empty file", "", "invalid Zip archive: Could not find central directory end", ""},
      {"cut in half", good.substr(0, good.size() / 2),
       "invalid Zip archive: Could not find central directory end", ""},
      {"end record only", good.substr(good.size() - 22),
       "invalid Zip archive: central directory is larger than the archive", ""},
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
    // The check alone refuses the entry as opening does, again and again.
    for (int round = 0; round < 2; ++round) {
      auto checked = archive->check_entry(0);
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.entry_error) << c.what;
      auto reader = archive->open_entry(0);
      ASSERT_FALSE(reader) << c.what;
      EXPECT_EQ(reader.error(), c.entry_error) << c.what;
    }
  }
}

// Errors while an entry's data is read: damage, lies about sizes, checksums.
TEST(ZipReader, DamagedEntryData) {
  std::string data = sample_data(100000, 3);
  using testing::deflate64_stream;
  std::string noise = sample_data(300, 4);
  // Three bytes have been produced when the match asks for distance 4, one byte before the start.
  std::string bad_distance_short = deflate64_stream(
      {{.tokens = {{.literals = "abc", .length = 3, .distance = 4}}, .final = true}});
  // The same mistake by one byte, now after 300 bytes of output. The 300 literals that follow keep
  // the bad match away from the end of the input.
  std::string bad_distance_long = deflate64_stream(
      {{.tokens = {{.literals = noise, .length = 3, .distance = 301}, {.literals = noise}},
        .final = true}});
  // Length codes end at 285, but the fixed code table still has a bit pattern for 286, so a stream
  // can contain it and the decoder must refuse it explicitly.
  std::string bad_symbol =
      deflate64_stream({{.tokens = {{.literals = "ab"}, {.symbol = 286}}, .final = true}});
  std::string d64_good = deflate64_stream({{.tokens = {{.literals = data}}, .final = true}});
  std::string bad_stored = deflate64_stream({{.stored = true, .bytes = "hello", .final = true}});
  // Byte 0 holds the block header, bytes 1 and 2 the length 5 (05 00), and bytes 3 and 4 its
  // complement (FA FF). The flip turns FA into FB, and the two no longer match.
  bad_stored[3] ^= 1;  // the complement of the length
  struct Case {
    const char* what;
    WriterEntry entry;
    std::string error;
  };
  // The inputs are chosen to fail at a particular point. A first byte of 0xFF gives Deflate a
  // final block of type 3, which does not exist, while "BZh9" is a valid bzip2 stream header, so
  // the error there comes from the block after it. The error texts differ between codecs, so each
  // expectation is tied to its method.
  std::vector<Case> cases = {
      {"checksum",
       {.name = "a", .data = data, .method = kDeflate, .crc = 1234},
       "Invalid checksum"},
      {"stored checksum", {.name = "a", .data = data, .crc = 1234}, "Invalid checksum"},
      {"declared smaller",
       {.name = "a", .data = data, .method = kZstd, .uncompressed_size = 1000},
       "invalid Zip archive: entry data is longer than its declared size"},
      {"declared larger",
       {.name = "a", .data = data, .method = kBzip2, .uncompressed_size = 200000},
       "invalid Zip archive: entry data is shorter than its declared size"},
      {"truncated deflate",
       {.name = "a",
        .data = data,
        .method = kDeflate,
        .compressed = testing::compress(kDeflate, data).substr(0, 2000)},
       "invalid Zip archive: compressed data ends early"},
      {"garbage deflate",
       {.name = "a", .data = data, .method = kDeflate, .compressed = std::string(500, '\xff')},
       "invalid Zip archive: invalid block type"},
      {"garbage bzip2",
       {.name = "a", .data = data, .method = kBzip2, .compressed = "BZh9" + std::string(500, 'q')},
       "invalid Zip archive: corrupt bzip2 stream"},
      {"garbage xz",
       {.name = "a", .data = data, .method = kXz, .compressed = std::string(500, 'q')},
       "invalid Zip archive: not an XZ stream"},
      {"garbage zstd",
       {.name = "a", .data = data, .method = kZstd, .compressed = std::string(500, 'q')},
       "invalid Zip archive: Unknown frame descriptor"},
      {"garbage deflate64",
       {.name = "a", .data = data, .method = kDeflate64, .compressed = std::string(500, '\xff')},
       "invalid Zip archive: invalid Deflate64 block type"},
      {"deflate64 match before the start",
       {.name = "a", .data = data, .method = kDeflate64, .compressed = bad_distance_short},
       "invalid Zip archive: Deflate64 distance too far back"},
      {"deflate64 match before the start, mid-stream",
       {.name = "a", .data = data, .method = kDeflate64, .compressed = bad_distance_long},
       "invalid Zip archive: Deflate64 distance too far back"},
      {"deflate64 length symbol 286",
       {.name = "a", .data = data, .method = kDeflate64, .compressed = bad_symbol},
       "invalid Zip archive: invalid Deflate64 length code"},
      {"deflate64 cut short",
       {.name = "a",
        .data = data,
        .method = kDeflate64,
        .compressed = d64_good.substr(0, d64_good.size() / 2)},
       "invalid Zip archive: Deflate64 data ends early"},
      {"deflate64 stored length",
       {.name = "a", .data = data, .method = kDeflate64, .compressed = bad_stored},
       "invalid Zip archive: invalid Deflate64 stored block length"},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open_bytes(build_zip({c.entry}));
    // Opening has to succeed here: the directory is well formed, and the damage shows only once
    // data is read.
    ASSERT_TRUE(archive) << c.what;
    auto result = read_entry(*archive, 0);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// Our own Deflate64 decoder on streams written token by token: the reach of
// the 64 KiB window, the 16-bit length code, matches that overlap
// themselves, matches and blocks across the decoder's buffer edges, and
// stored blocks among coded ones.
TEST(ZipReader, Deflate64EdgeCases) {
  using testing::Deflate64Block;
  using testing::Deflate64Token;
  // A plain model of the decoder, used to work out the expected bytes. It copies one byte at a
  // time because a match may read what it has just written: "xy" followed by length 3 at distance
  // 2 gives "xyxyx". `out` spans all blocks, so a match can reach into an earlier one; its
  // distance must be between 1 and the bytes produced so far.
  auto expand = [](const std::vector<Deflate64Block>& blocks) {
    std::string out;
    for (const Deflate64Block& b : blocks) {
      if (b.stored) out += b.bytes;
      for (const Deflate64Token& t : b.tokens) {
        out += t.literals;
        for (std::uint32_t i = 0; i < t.length; ++i) out += out[out.size() - t.distance];
      }
    }
    return out;
  };
  // Exactly one full window: a match right after it at distance 65,536 starts at its first byte.
  const std::string window = sample_data(65536, 21);
  // 65,535 bytes is the most a stored block's 16-bit length can express. In the stored-block case,
  // "xyz" brings the output to 65,538 bytes, so distance 65,536 starts at byte 2, inside the
  // earlier stored block: stored bytes must enter the window too.
  const std::string noise = sample_data(65535, 22);

  std::vector<Deflate64Token> across;  // about 1.5 MB: the buffer moves many times mid-match
  across.push_back({.literals = window});
  // Lengths shrink from 65,538 to 65,377 in steps of 7, so successive matches start at shifting
  // positions against the buffer. Distances rotate between the full window, about 40,000, and 3,
  // mixing far copies with ones that overlap heavily.
  for (std::uint32_t k = 0; k < 24; ++k)
    across.push_back({.length = 65538 - 7 * k,
                      .distance = k % 3 == 0   ? 65536
                                  : k % 3 == 1 ? 40000 + k
                                               : 3});

  std::vector<Deflate64Block> tiny_blocks;
  // Even steps write a coded block of 5 bytes and odd ones a stored block of a single byte, 900
  // bytes in all. Stored data begins on a byte boundary, so the decoder must realign its bit
  // position each time a coded block is followed by a stored one.
  for (int i = 0; i < 300; ++i) {
    if (i % 2)
      tiny_blocks.push_back(
          {.stored = true, .bytes = std::string(1, static_cast<char>('a' + i % 26))});
    else
      tiny_blocks.push_back({.tokens = {{.literals = "xy", .length = 3, .distance = 2}}});
  }
  tiny_blocks.push_back({.final = true});

  // Code 285 adds a 16-bit number to 3, so it can express both 65,538 (3 + 65,535) and, with zero,
  // a length of 3. The longest match exceeds its distance by 2, so its last two bytes repeat its
  // own first two. The overlapping distances lie on both sides of 8 and 16, where copying in steps
  // of that width would read bytes not yet written: at distance 7, an 8-byte step reads one too
  // many.
  struct Case {
    const char* what;
    std::vector<Deflate64Block> blocks;
  } cases[] = {
      {"full reach, longest match, code 285 for a short one",
       {{.tokens = {{.literals = window, .length = 65538, .distance = 65536},
                    {.length = 3, .distance = 65536, .code_285 = true},
                    {.length = 258, .distance = 1},
                    {.literals = "tail"}},
         .final = true}}},
      {"short distances overlapping their own output",
       {{.tokens = {{.literals = "abcdefghijklmnopq", .length = 1000, .distance = 1},
                    {.length = 1000, .distance = 2},
                    {.length = 999, .distance = 7},
                    {.length = 1001, .distance = 8},
                    {.length = 1003, .distance = 15},
                    {.length = 1005, .distance = 16},
                    {.length = 5000, .distance = 17}},
         .final = true}}},
      {"matches across the buffer's edges", {{.tokens = across, .final = true}}},
      {"stored blocks among coded ones",
       {{.stored = true},
        {.stored = true, .bytes = noise},
        {.tokens = {{.literals = "xyz", .length = 65538, .distance = 65536}}},
        {.stored = true, .bytes = noise.substr(0, 10)},
        {.tokens = {}, .final = true}}},
      {"hundreds of tiny blocks", tiny_blocks},
  };
  for (const Case& c : cases) {
    std::string data = expand(c.blocks);
    auto archive =
        Archive::open_bytes(build_zip({{.name = "d64",
                                        .data = data,
                                        .method = kDeflate64,
                                        .compressed = testing::deflate64_stream(c.blocks)}}));
    ASSERT_TRUE(archive) << c.what;
    for (std::size_t chunk :
         {std::size_t{1} << 20, std::size_t{8192}, std::size_t{997}, std::size_t{1}}) {
      // Only the case with matches across the buffer's edges is large enough to be skipped; the
      // others come to about 131,000 bytes or less.
      if (chunk == 1 && data.size() > 300000) continue;
      std::string got = read_or_error(*archive, 0, chunk);
      EXPECT_TRUE(got == data) << c.what << " chunk=" << chunk << ": " << got.substr(0, 100);
    }
  }
}

// Archives whose entries share bytes: the zip-bomb construction, refused
// when the archive is opened.
TEST(ZipReader, OverlappingEntriesAreRefused) {
  std::string payload = sample_data(20000, 5);
  std::string inner_body = testing::compress(kDeflate, payload);
  // A complete local header and its compressed body, used below as the stored data of another
  // entry.
  std::string inner = testing::local_header("inner.txt", kDeflate, 0x800, testing::crc_of(payload),
                                            inner_body.size(), payload.size()) +
                      inner_body;
  // Here 50,001 records point at offset 0. A check that compared every pair would need about 1.25
  // billion comparisons, so this case also shows whether opening copes with large directories.
  std::vector<WriterEntry> many_claims = {{.name = "a.txt", .data = payload}};
  for (int i = 0; i < 50000; ++i)
    many_claims.push_back({.name = "a.txt", .central_offset = 0, .local = false});
  // Records with `.local = false` add a directory record without a local header of their own, and
  // `.central_offset` aims it at existing bytes. The offset 30 + 5 skips the fixed header and the
  // name "outer", landing on the first byte of outer's data, where the inner header begins.
  struct Case {
    const char* what;
    std::vector<WriterEntry> entries;
  } cases[] = {
      {"one local header claimed twice",
       {{.name = "a.txt", .data = payload, .method = kDeflate},
        {.name = "a.txt",
         .data = payload,
         .method = kDeflate,
         .central_offset = 0,
         .local = false}}},
      {"an entry lying inside another's data",
       {{.name = "outer", .data = inner},
        {.name = "inner.txt",
         .data = payload,
         .method = kDeflate,
         .compressed = inner_body,
         .central_offset = 30 + 5,
         .local = false}}},
      {"the same header claimed by 50,000 records", many_claims},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open_bytes(build_zip(c.entries));
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error(), "invalid Zip archive: Overlapping entries") << c.what;
  }
  // Each entry alone is sound: only the sharing is refused.
  auto outer = Archive::open_bytes(build_zip({cases[1].entries[0]}));
  // The data still contains a whole local header, but no directory record claims it, so it is only
  // data.
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_TRUE(read_or_error(*outer, 0) == inner);
}

TEST(ZipReader, Zip64DirectoryOffsetOutsideTheFile) {
  TempDir dir;
  // The first offset is plainly too large at 1 TiB. The second lies 101 short of 2^64, so adding
  // even a small size to it wraps around to a small number that could pass a careless range check.
  for (std::uint64_t offset : {std::uint64_t{1} << 40, ~std::uint64_t{0} - 100}) {
    testing_support::write_file(dir / "far.zip",
                                build_zip({{.name = "a.txt", .data = "alpha"}},
                                          {.zip64 = true, .zip64_dir_offset = offset}));
    auto file = platform::InputFile::open(dir / "far.zip");
    ASSERT_TRUE(file);
    auto archive = Archive::open(std::move(*file));
    ASSERT_FALSE(archive) << offset;
    EXPECT_EQ(archive.error(),
              "invalid Zip archive: central directory offset is beyond the end of the archive");
  }
}

// LZMA and XZ entries whose headers ask for a 512 MiB dictionary: refused
// before the decoder takes the memory.
TEST(ZipReader, LzmaDictionaryOverTheMemoryCap) {
  std::string data = sample_data(50000, 9);
  // Bytes 5 to 8 hold the dictionary size, lowest byte first: 00 00 00 20 is 0x20000000, or 512
  // MiB. Byte 4, with lc/lp/pb, stays as compressed.
  std::string lzma = testing::compress(kLzma, data);
  // Zip's LZMA header: version (2), properties size (2), then lc/lp/pb and
  // the dictionary size.
  lzma[5] = 0, lzma[6] = 0, lzma[7] = 0, lzma[8] = 0x20;
  std::string xz = testing::compress(kXz, data);
  // The XZ block header after the 12-byte stream header: its size, flags,
  // optional sizes, then the LZMA2 filter whose one property byte encodes
  // the dictionary size; a CRC-32 closes it.
  std::size_t header_len = (static_cast<std::uint8_t>(xz[12]) + 1) * 4;
  // Bytes 12 and 13 are the header's size and flags, so the optional fields start at 14. A size
  // byte of 2, for example, means a header of (2 + 1) * 4 = 12 bytes.
  std::size_t pos = 14;
  // In these numbers a set high bit means another byte follows. The increment in the condition
  // also steps over the last byte, so A0 8D 06 moves `pos` by 3.
  auto skip_varint = [&] {
    while (static_cast<std::uint8_t>(xz[pos++]) & 0x80) {
    }
  };
  if (xz[13] & 0x40) skip_varint();
  if (xz[13] & 0x80) skip_varint();
  // These two checks confirm that `pos` has landed on the LZMA2 filter and its single property
  // byte before that byte is overwritten.
  ASSERT_EQ(xz[pos], 0x21);  // LZMA2
  ASSERT_EQ(xz[pos + 1], 1);
  xz[pos + 2] = 34;  // 2 << (34 / 2 + 11) = 512 MiB
  // The CRC covers the header except its own last four bytes. Without a new one the decoder would
  // reject the header as corrupt and never get to the dictionary size.
  std::uint32_t crc = testing::crc_of(xz.substr(12, header_len - 4));
  for (int i = 0; i < 4; ++i) xz[12 + header_len - 4 + i] = static_cast<char>(crc >> (8 * i));

  // The data is only 50,000 bytes, so the refusal rests on the dictionary the headers declare, not
  // on what decoding would really need.
  auto archive = Archive::open_bytes(
      build_zip({{.name = "lzma", .data = data, .method = kLzma, .compressed = lzma},
                 {.name = "xz", .data = data, .method = kXz, .compressed = xz}}));
  ASSERT_TRUE(archive) << archive.error();
  for (std::size_t i : {0u, 1u})
    EXPECT_EQ(read_or_error(*archive, i),
              "error: invalid Zip archive: LZMA data needs more than 256 MiB of memory")
        << archive->entry(i).name;
}

TEST(ZipReader, ErrorsRepeatAfterFailure) {
  auto archive = Archive::open_bytes(build_zip({{.name = "a", .data = "abc", .crc = 1}}));
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  char buf[16];
  // The data arrives in full before the mismatch is reported, because the checksum is judged only
  // by the read that would return 0. A caller must therefore read up to that 0 before relying on
  // the bytes.
  EXPECT_EQ(reader->read(buf, sizeof buf), 3u);
  EXPECT_EQ(reader->read(buf, sizeof buf).error(), "Invalid checksum");
  EXPECT_EQ(reader->read(buf, sizeof buf).error(), "Invalid checksum");
}

// Reads of a file go through a window of its bytes: whatever the order of
// the reads and wherever they fall against the window and the end of the
// file, each gives the file's own bytes, fewer only at its end.
TEST(ZipReader, FileReadsGiveTheFilesBytesWhereverTheyFall) {
  TempDir dir;
  const std::string bytes = sample_data(700 * 1024, 11);  // more than two windows
  const std::uint64_t size = bytes.size();
  testing_support::write_file(dir.path() / "data", bytes);
  auto file = platform::InputFile::open(dir.path() / "data");
  ASSERT_TRUE(file) << file.error();
  detail::Source source(std::move(*file));
  struct Read {
    std::uint64_t offset;
    std::size_t len;
  };
  // In the first pass the order matters: each entry is placed against the window left by the ones
  // before it. The last ones cover the edges, including offsets at and past the end and a zero
  // length.
  const Read reads[] = {
      {0, 30},                   // fills the window
      {100, 4000},               // inside it
      {256 * 1024 - 10, 30},     // runs past its end
      {50, 30},                  // before it again
      {300 * 1024, 200 * 1024},  // large: past the window
      {120, 10},
      {size - 5, 30},    // at the end: fewer
      {size - 30, 30},   // right to the end
      {size, 10},        // at the end: nothing
      {size + 100, 10},  // past it: nothing
      {0, 0},
  };
  for (const Read& r : reads) {
    std::string buf(r.len, '\0');
    auto n = source.read_at(r.offset, buf.data(), r.len);
    ASSERT_TRUE(n) << n.error();
    // The guard is needed because substr throws for an offset past the end. Within the file substr
    // shortens the length itself, so 30 bytes at size - 5 are expected to give 5.
    std::string want = r.offset < size ? bytes.substr(r.offset, r.len) : std::string();
    EXPECT_EQ(buf.substr(0, *n), want) << "read of " << r.len << " at " << r.offset;
  }
  // The same reads from several threads at once, each in its own order,
  // moving the shared window under one another.
  std::atomic<int> wrong{0};
  // The threads use the source, the reads and the expected bytes by reference, so they must be
  // joined before any of these goes out of scope; `t` is copied because the loop changes it.
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i < std::size(reads); ++i) {
          // Thread t steps through the list by t + 1, starting one place later each round. With 11
          // reads, a prime number, steps 1 to 4 each visit every read once per round; with 12,
          // steps 2, 3 and 4 would miss some.
          const Read& r = reads[(i * (t + 1) + round) % std::size(reads)];
          std::string buf(r.len, '\0');
          auto n = source.read_at(r.offset, buf.data(), r.len);
          std::string want = r.offset < size ? bytes.substr(r.offset, r.len) : std::string();
          // Threads only count mismatches, and the total is judged once after the join. A failed
          // read counts as wrong, and so does one that delivers fewer bytes than the file has
          // there.
          if (!n || buf.substr(0, *n) != want) ++wrong;
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zip
