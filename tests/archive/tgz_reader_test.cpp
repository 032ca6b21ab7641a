/*
 * Runs the tar.gz reader over archives from the system tar, over archives built block by block in
 * memory, and over damaged ones. Almost all of it goes through read_all, which opens the bytes,
 * steps through the entries and returns either the full list or the first error. The expected
 * texts are compared exactly, so they also pin which check catches a given damage. The last test
 * discards the results and only asks that the reader comes back.
 */
#include "archive/tgz_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "fakes/loopback_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_dir.hpp"
#include "support/tar_builder.hpp"

#include "support/files.hpp"

namespace qarn {
namespace {

using qarn::testing::gzip;
using qarn::testing::pax_header;
using qarn::testing::read_file;
using qarn::testing::run_program;
using qarn::testing::tar_end;
using qarn::testing::tar_entry;
using qarn::testing::tar_header;
using qarn::testing::write_file;

namespace fs = std::filesystem;

struct Seen {
  std::string name;
  bool regular;
  // Stays empty for links and folders, whose content is not read.
  std::string data;
};

// Drives the reader in the order it needs: next() moves to an entry, then read() fetches that
// entry's content before the following next(). A failure at any step drops what was collected and
// returns the error.
Result<std::vector<Seen>> read_all(std::string_view tgz, tgz::Limits limits = {}) {
  auto r = tgz::Reader::open(tgz, limits);
  if (!r) return std::unexpected(r.error());
  std::vector<Seen> out;
  while (true) {
    auto e = r->next();
    if (!e) return std::unexpected(e.error());
    // A successful but empty result marks the end of the archive, as opposed to an error.
    if (!*e) return out;
    Seen s{(*e)->name, (*e)->regular_file, {}};
    if (s.regular) s.data = QARN_TRY(r->read());
    out.push_back(std::move(s));
  }
}

// Archives written by the system tar in its GNU and pax forms: long names,
// links beside the library, a folder prefix.
TEST(TgzReader, ReadsArchivesOfTheSystemTar) {
  testing::ScratchDir dir;
  const fs::path top = dir.path() / "onnxruntime-linux-x64-1.27.0";
  const std::string lib(300000, 'L');
  write_file(top / "lib/libonnxruntime.so.1.27.0", lib);
  fs::create_symlink("libonnxruntime.so.1.27.0", top / "lib/libonnxruntime.so.1");
  // At 124 characters the name does not fit the 100-byte name field of a tar header, so each
  // format has to use its own extension for long names.
  const std::string long_name = std::string(120, 'n') + ".txt";
  write_file(top / "include" / long_name, "long");
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir.path() / (std::string(format) + ".tgz");
    ASSERT_TRUE(run_program({"tar", "-czf", out.string(), std::string("--format=") + format, "-C", dir.path().string(),
                             "onnxruntime-linux-x64-1.27.0"}));
    auto all = read_all(read_file(out));
    ASSERT_TRUE(all) << all.error().text;
    bool saw_lib = false, saw_link = false, saw_long = false;
    // Entries are matched by name because tar stores a folder's files in no promised order; the
    // folder entries it adds are passed over.
    for (const auto& s : *all) {
      if (s.name == "onnxruntime-linux-x64-1.27.0/lib/libonnxruntime.so.1.27.0") {
        saw_lib = s.regular && s.data == lib;
      } else if (s.name == "onnxruntime-linux-x64-1.27.0/lib/libonnxruntime.so.1") {
        saw_link = !s.regular;
      } else if (s.name == "onnxruntime-linux-x64-1.27.0/include/" + long_name) {
        saw_long = s.regular && s.data == "long";
      }
    }
    EXPECT_TRUE(saw_lib);
    EXPECT_TRUE(saw_link);
    EXPECT_TRUE(saw_long);
  }
}

// The first case splits one tar over two gzip members, the second ends without the zero blocks
// that normally close a tar. Both must give the same two entries.
TEST(TgzReader, ReadsConcatenatedMembersAndArchivesWithoutEndBlocks) {
  const std::string tar = tar_entry("a", "first") + tar_entry("b", "second");
  for (const std::string& tgz :
       {gzip(tar_entry("a", "first")) + gzip(tar_entry("b", "second") + tar_end()), gzip(tar)}) {
    auto all = read_all(tgz);
    ASSERT_TRUE(all) << all.error().text;
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].name, "b");
    EXPECT_EQ((*all)[1].data, "second");
  }
}

TEST(TgzReader, DamagedArchivesGiveErrorTexts) {
  std::string bad_sum = tar_entry("a", "data");
  // Changes the name after the checksum was stored, so the sum of the header bytes is off by one.
  bad_sum[0] = 'b';
  std::string bad_size = tar_header("a", 0);
  // The size field starts at byte 124 and holds octal digits, so the x makes it unreadable.
  std::memcpy(bad_size.data() + 124, "12x", 3);
  {  // the checksum must still match after the edit, so that the size is what fails
    // A tar checksum is taken with its own eight bytes, from 148 on, counted as spaces.
    std::memset(bad_size.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : bad_size) sum += c;
    // Writes six octal digits and a NUL; the eighth byte keeps its space. The sum of 512 bytes is
    // at most 130560, octal 377000, so six digits are enough.
    std::snprintf(bad_size.data() + 148, 8, "%06o", sum);
  }
  const std::string good = gzip(tar_entry("a", std::string(5000, 'x')) + tar_end());
  std::string corrupt = good;
  // The damage begins past the ten fixed bytes of the gzip header, so the data is still recognised
  // as gzip and fails while unpacking.
  for (std::size_t i = 20; i < 40; ++i) corrupt[i] = char(0xff);

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"not gzip", "<html>Not Found</html>", "invalid tar.gz archive: Not a gzip stream"},
      {"header checksum", gzip(bad_sum + tar_end()), "invalid tar.gz archive: Invalid tar header checksum"},
      {"size field", gzip(bad_size + tar_end()), "invalid tar.gz archive: Invalid tar entry size"},
      {"data cut short", gzip(tar_header("a", 4000) + std::string(100, 'x')),
       "invalid tar.gz archive: Archive is truncated"},
      {"header cut short", gzip(tar_header("a", 0).substr(0, 300)), "invalid tar.gz archive: Archive is truncated"},
      {"gzip cut short", good.substr(0, good.size() / 2), "invalid tar.gz archive: gzip stream is truncated"},
      {"gzip corrupt", corrupt, "invalid tar.gz archive: gzip stream is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto all = read_all(c.bytes);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text, c.error);
  }
}

TEST(TgzReader, NamesAndLinkTargetsHoldingANulAreRefused) {
  // The explicit lengths keep the bytes after the NUL, where a plain literal would stop. Code that
  // treats the first name as a C string would see only "..", the parent folder.
  const std::string nul_name("..\0a/x", 6), nul_target("x\0y", 3);
  // A tar can carry a name or a link target in a pax record, in a GNU long-name entry or in the
  // header field, and each of these ways has to be checked.
  struct Case {
    const char* what;
    std::string tar;
    const char* error;
  } cases[] = {
      {"pax path", pax_header("path", nul_name) + tar_entry("x", "x"), "Entry name holds a NUL byte"},
      {"pax linkpath", pax_header("linkpath", nul_target) + tar_entry("l", {}, '2', 0777, "x"),
       "Link target holds a NUL byte"},
      {"GNU long name", tar_entry("././@LongLink", nul_name + '\0', 'L') + tar_entry("x", "x"),
       "Entry name holds a NUL byte"},
      {"GNU long link", tar_entry("././@LongLink", nul_target + '\0', 'K') + tar_entry("l", {}, '2', 0777, "x"),
       "Link target holds a NUL byte"},
      {"name field", tar_entry(nul_name, "x"), "Entry name holds a NUL byte"},
      {"link field", tar_entry("l", {}, '2', 0777, nul_target), "Link target holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto all = read_all(gzip(c.tar + tar_end()));
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text, std::string("invalid tar.gz archive: ") + c.error);
  }
}

// The 4096-byte entry is valid but over the limit of 100, so the text says unsupported, not
// invalid.
TEST(TgzReader, RefusesEntriesOverTheLimit) {
  auto all = read_all(gzip(tar_entry("big", std::string(4096, 'b')) + tar_end()), tgz::Limits{.max_entry_size = 100});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text, "unsupported tar.gz archive: Entry is too large");
}

// Damage to the compressed stream and to the tar headers inside it ends in
// a value or an error text, never a crash (the sanitizers watch).
TEST(TgzReader, TruncationsAndByteFlipsNeverCrash) {
  // Mixes a regular file, a link, a GNU long-name record and a name of 99 characters, so that the
  // damage below reaches several parsing paths.
  const std::string tar = tar_entry("x/lib/a", std::string(700, 'a')) + tar_header("x/lib/l", 0, '2') +
                          tar_header("././@LongLink", 20, 'L') + std::string(512, 'n') +
                          tar_entry(std::string(99, 'q'), "tail") + tar_end();
  const std::string good = gzip(tar);
  // Includes the empty input and, at the last step, the whole archive.
  for (std::size_t n = 0; n <= good.size(); ++n) (void)read_all(std::string_view(good).substr(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string b = good;
    b[i] = char(b[i] ^ 0xff);
    (void)read_all(b);
  }
  // Inside a block, past byte 160, zero bytes are mostly padding, so the loop moves on by 7 there
  // to save time; elsewhere, and at a block's last byte, it moves by 1.
  for (std::size_t i = 0; i < tar.size(); i += (i % 512 < 512 - 1 && tar[i] == 0 && i % 512 > 160) ? 7 : 1) {
    // The low bit turns one digit into its neighbour; the high bit gives bytes outside ASCII and,
    // at the start of a size field, the mark of a binary number.
    for (char x : {char(0x01), char(0x80)}) {
      std::string t = tar;
      t[i] = char(t[i] ^ x);
      (void)read_all(gzip(t));
    }
  }
}

}  // namespace
}  // namespace qarn
