/*
 * Checks the ZIP reader against archives made by the test builder and against fixture files from
 * another writer. The usual path is read_at, which opens the archive, opens one entry and reads
 * it, so an expected error may come from any of the three stages. The damage tests let build_zip
 * fill a ZipLayout with the offsets of the headers and then overwrite single fields at fixed
 * distances from them. Because the error texts are compared exactly, an edit must leave the rest
 * of the archive consistent enough to reach the check it aims at.
 */
#include "archive/zip_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ocr/provisioning.hpp"
#include "support/files.hpp"
#include "support/zip_builder.hpp"

namespace qarn {
namespace {

using qarn::testing::read_file;

using testing::build_zip;
using testing::ZipItem;
using testing::ZipLayout;

std::string fixture(std::string_view name) {
  return read_file(std::string(QARN_SOURCE_DIR) + "/tests/fixtures/zip/" + std::string(name));
}

// Makes repeatable text of exactly n bytes that compresses well without being uniform: the numbers
// run 0, 919, 838 and so on, and the last line is cut to fit.
std::string sample(std::size_t n = 20000) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  s.resize(n);
  return s;
}

// Opens, then opens and reads entry i; the first failure's text.
Result<std::string> read_at(std::string_view bytes, std::size_t i, zip::Limits limits = {}) {
  auto a = zip::open_archive(bytes, limits);
  if (!a) return std::unexpected(a.error());
  auto e = zip::open_entry(*a, i);
  if (!e) return std::unexpected(e.error());
  return zip::read_entry(*e);
}

TEST(ZipReader, ReadsEveryMethodPlainAndZip64) {
  const std::string data = sample();
  // These are the ZIP method numbers for stored, deflate, bzip2, LZMA, Zstandard and XZ.
  for (std::uint16_t method : {0, 8, 12, 14, 93, 95}) {
    for (bool zip64 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "method " << method << (zip64 ? " zip64" : ""));
      // The small first entry moves the one under test away from offset 0, and the empty entry
      // sends zero bytes of content through each method as well.
      const std::string bytes =
          build_zip({{"first.txt", "x", 0}, {"dir/data.bin", data, method}, {"empty", "", method}}, zip64);
      auto a = zip::open_archive(bytes);
      ASSERT_TRUE(a) << a.error().text;
      ASSERT_EQ(a->entries.size(), 3u);
      EXPECT_EQ(a->entries[1].name, "dir/data.bin");
      EXPECT_EQ(a->entries[1].uncompressed_size, data.size());
      auto got = read_at(bytes, 1);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, data);
      auto empty = read_at(bytes, 2);
      ASSERT_TRUE(empty) << empty.error().text;
      EXPECT_EQ(*empty, "");
    }
  }
}

// Archives written by another implementation, so the reader is not only
// checked against our own writer.
TEST(ZipReader, ReadsArchivesOfAnotherWriter) {
  const std::string payload = fixture("payload.bin");
  // With an empty payload the comparisons below would prove nothing.
  ASSERT_FALSE(payload.empty());
  for (const char* name : {"stored.zip", "deflate.zip", "bzip2.zip", "lzma.zip", "zip64.zip"}) {
    SCOPED_TRACE(name);
    auto lib = ocr::extract_runtime_dll(fixture(name));
    ASSERT_TRUE(lib) << lib.error().text;
    EXPECT_EQ(*lib, payload);
  }
}

TEST(ZipReader, FindsTheDirectoryPastAComment) {
  // The comment contains the signature of the end record. A search from the back of the file meets
  // it before the real record and must not settle for it.
  const std::string bytes = build_zip({{"a", "hello", 8}}, false, nullptr, "a comment with PK\x05\x06 inside");
  auto got = read_at(bytes, 0);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "hello");
}

struct Damage {
  const char* what;
  // Changes a good two-entry archive (stored "a", deflate "b").
  std::function<void(std::string&, const ZipLayout&)> apply;
  // The entry that read_at asks for. Damage to the directory already fails when the archive is
  // opened, so those cases simply use 0.
  std::size_t entry;
  const char* error;
};

// The distances follow the ZIP layout. In the end record, 8 and 10 are the entry counts, 12 the
// directory's size and 16 its offset. In a central header, 8 is the flags, 10 the method, 16 the
// CRC, 20 and 24 the compressed and uncompressed sizes, 28 the name length and 42 the local
// header's offset.
TEST(ZipReader, DamagedArchivesGiveErrorTexts) {
  // The declared sizes of 10 and 9000 in the cases below lie on either side of these 5000 bytes;
  // for the stored entry, 7 stands against the six bytes of "stored".
  const std::string data = sample(5000);
  const std::vector<Damage> cases = {
      {"not a zip", [](std::string& b, const ZipLayout&) { b = "<html>Not Found</html>"; }, 0,
       "invalid Zip archive: Could not find EOCD"},
      {"empty", [](std::string& b, const ZipLayout&) { b.clear(); }, 0, "invalid Zip archive: Could not find EOCD"},
      {"directory offset past its end",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.eocd_offset + 16, 0x7fffffff); }, 0,
       "invalid Zip archive: Central directory lies outside the archive"},
      {"directory size past the record",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.eocd_offset + 12, 0x10000); }, 0,
       "invalid Zip archive: Central directory lies outside the archive"},
      {"more entries than the directory holds",
       [](std::string& b, const ZipLayout& l) {
         // Both counts get the same value, so they agree with each other. At 46 bytes or more per
         // header, 900 entries need at least 41400 bytes, far more than this directory has.
         testing::set16(b, l.eocd_offset + 8, 900);
         testing::set16(b, l.eocd_offset + 10, 900);
       },
       0, "invalid Zip archive: Central directory is too small for its entries"},
      {"truncated central directory",
       [](std::string& b, const ZipLayout& l) {
         // Cut the second header short but keep a well-formed end record.
         const std::string eocd = b.substr(l.eocd_offset);
         // A central header has 46 fixed bytes, so 45 leave the second one a single byte short.
         // The resize also cuts off the end record, which is why it was copied first.
         b.resize(l.central_offsets[1] + 45);
         std::string e = eocd;
         // The directory's size must match the shortened data, or the check of its bounds would
         // fail first. Its offset has not moved and stays as it was.
         testing::set32(e, 12, b.size() - l.central_offset);
         b += e;
       },
       0, "invalid Zip archive: Central directory is truncated"},
      {"broken central header signature", [](std::string& b, const ZipLayout& l) { b[l.central_offsets[1]] = 'X'; }, 0,
       "invalid Zip archive: Invalid central directory header"},
      {"name longer than the directory",
       [](std::string& b, const ZipLayout& l) { testing::set16(b, l.central_offsets[1] + 28, 0xff00); }, 0,
       "invalid Zip archive: Central directory is truncated"},
      {"local header offset past the end",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.central_offsets[1] + 42, 0x00ffffff); }, 1,
       "invalid Zip archive: Local file header lies outside the archive"},
      {"local header signature", [](std::string& b, const ZipLayout& l) { b[l.local_offsets[1]] = 'X'; }, 1,
       "invalid Zip archive: Invalid local file header"},
      {"compressed size past the end",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.central_offsets[1] + 20, 0x00ffffff); }, 1,
       "invalid Zip archive: Entry data lies outside the archive"},
      {"crc", [](std::string& b, const ZipLayout& l) { b[l.central_offsets[1] + 16] ^= 1; }, 1,
       "invalid Zip archive: Invalid checksum"},
      {"declared size too small",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.central_offsets[1] + 24, 10); }, 1,
       "invalid Zip archive: Entry is larger than its declared size"},
      {"declared size too large",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.central_offsets[1] + 24, 9000); }, 1,
       "invalid Zip archive: Entry is smaller than its declared size"},
      {"stored sizes differ",
       [](std::string& b, const ZipLayout& l) { testing::set32(b, l.central_offsets[0] + 24, 7); }, 0,
       "invalid Zip archive: Stored entry's sizes differ"},
      {"corrupt deflate data", [](std::string& b, const ZipLayout& l) { b[l.local_offsets[1] + 30 + 1] = char(0xff); },
       1, "invalid Zip archive: Deflate stream is corrupt"},
      {"encrypted", [](std::string& b, const ZipLayout& l) { b[l.central_offsets[1] + 8] |= 1; }, 1,
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES", [](std::string& b, const ZipLayout& l) { testing::set16(b, l.central_offsets[1] + 10, 99); }, 1,
       "unsupported Zip archive: Password required to decrypt file"},
      {"deflate64", [](std::string& b, const ZipLayout& l) { testing::set16(b, l.central_offsets[1] + 10, 9); }, 1,
       "unsupported Zip archive: Compression method not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipLayout layout;
    // Each case damages a fresh archive, so no edit carries over to the next. The offsets in
    // layout describe the archive before the damage.
    std::string bytes = build_zip({{"a", "stored", 0}, {"b", data, 8}}, false, &layout);
    c.apply(bytes, layout);
    auto got = read_at(bytes, c.entry);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(ZipReader, ANameHoldingANulIsRefused) {
  // Matched by its end, opened up to its NUL: one name to a check, another
  // to the file system.
  auto archive = zip::open_archive(build_zip({{std::string("..\0/lib/onnxruntime.dll", 23), "x", 0}}));
  // The refusal comes from opening the archive, before a caller can see any entry name.
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text, "invalid Zip archive: Entry name holds a NUL byte");
}

TEST(ZipReader, Zip64RecordsAreChecked) {
  ZipLayout layout;
  const std::string good = build_zip({{"a", "hello", 8}}, true, &layout);
  {
    std::string b = good;  // the locator points past the record
    // The Zip64 locator is the 20 bytes right before the end record, and its field at 8 holds the
    // offset of the Zip64 end record. Only the low half is overwritten, which is enough to point
    // past the archive.
    testing::set32(b, layout.eocd_offset - 20 + 8, 0x00ffffff);
    auto a = zip::open_archive(b);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, "invalid Zip archive: Invalid Zip64 end of central directory record");
  }
  {
    std::string b = good;  // a saturated field without its extra record
    testing::set16(b, layout.central_offsets[0] + 30, 0);
    // Counts the 28 extra bytes as part of the one-byte name. The header keeps its total length,
    // so the directory is still well formed and only the missing Zip64 field is left to find.
    testing::set16(b, layout.central_offsets[0] + 28, 1 + 28);
    auto a = zip::open_archive(b);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, "invalid Zip archive: Zip64 extra field is missing");
  }
}

TEST(ZipReader, RefusesEntriesOverTheLimitBeforeReading) {
  const std::string bytes = build_zip({{"big", std::string(100000, 'z'), 8}});
  // The entry compresses to very little, so the limit has to be held against its unpacked size of
  // 100000 bytes.
  auto got = read_at(bytes, 0, zip::Limits{.max_entry_size = 1000});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "unsupported Zip archive: Entry is too large");
}

// A hostile LZMA header asks for a 4 GiB window; the reader must not grant
// it, and a hostile size field must not run past the data.
TEST(ZipReader, LzmaDictionaryIsBoundedByTheEntry) {
  std::string lz = testing::zip_lzma("small entry");
  // In a ZIP entry the LZMA data starts with four bytes of version and length and one byte of
  // properties; the dictionary size follows at 5.
  testing::set32(lz, 5, 0xffffffff);
  const std::string bytes = build_zip({{"a", "small entry", 14, 0, lz}});
  auto got = read_at(bytes, 0);
  // The entry must still be read: an oversized dictionary is no reason for an error when the
  // content is only 11 bytes long.
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "small entry");
}

// Every prefix of a good archive, and every single-byte change of its
// headers, ends in a value or an error text, never a crash (the sanitizers
// watch). Damage inside the compressed data is the fuzz target's work.
TEST(ZipReader, TruncationsAndHeaderDamageNeverCrash) {
  // Kept short because the archive is parsed again for each prefix and each changed byte, so the
  // work grows with the square of its size.
  const std::string data = sample(1500);
  for (bool zip64 : {false, true}) {
    ZipLayout layout;
    const std::string good = build_zip(
        {{"s", "stored", 0}, {"d", data, 8}, {"b", data, 12}, {"l", data, 14}, {"z", data, 93}, {"x", data, 95}}, zip64,
        &layout);
    // Goes on to the next entry after a failure, so that one broken header does not hide the
    // others from the test.
    auto exercise = [](std::string_view bytes) {
      auto a = zip::open_archive(bytes);
      if (!a) return;
      for (std::size_t i = 0; i < a->entries.size(); ++i) {
        auto e = zip::open_entry(*a, i);
        if (e) (void)zip::read_entry(*e);
      }
    };
    for (std::size_t n = 0; n < good.size(); ++n) exercise(std::string_view(good).substr(0, n));
    std::vector<std::pair<std::size_t, std::size_t>> headers;
    // A local header has 30 fixed bytes, and the names here are one byte long, so 31 bytes cover
    // both and stop before the content.
    for (std::size_t off : layout.local_offsets) headers.emplace_back(off, off + 31);
    // Runs from the first central header to the end of the file and so takes in the closing
    // records, including the Zip64 ones when they are present.
    headers.emplace_back(layout.central_offset, good.size());
    for (auto [from, to] : headers) {
      for (std::size_t i = from; i < to; ++i) {
        // Flipping the low bit gives a value close to the right one; flipping all bits gives one
        // far from it.
        for (char x : {char(0x01), char(0xff)}) {
          std::string b = good;
          b[i] = char(b[i] ^ x);
          exercise(b);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qarn
