/*
 * Reads a handful of file kinds through the bounded reader and its tail variant, and checks that
 * the kind of file and the size limit decide the outcome.
 */
#include "util/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::write_file;

TEST(RegularFile, OnlyRegularFilesAreReadAndNeverBeyondTheBound) {
  qarn::testing::ScratchDir scratch("regular");
  const fs::path dir = scratch.path();
  // Four bytes sit exactly at the bound of 4, which is allowed, and one past the bound of 3.
  write_file(dir / "four", "abcd");
  fs::create_symlink(dir / "four", dir / "link-to-file");
  // Nothing opens the other end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "link-to-device");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::size_t max;
    std::optional<std::string> text;  // none: the error below
    // Read only in rows without a text; the {} in the others is a filler.
    FileError::Kind error;
  } cases[] = {
      {"four", 4, "abcd", {}},
      {"four", 3, std::nullopt, FileError::TooLarge},
      {"link-to-file", 4, "abcd", {}},
      {"missing", 4, std::nullopt, FileError::Missing},
      {"fifo", 4, std::nullopt, FileError::NotRegular},
      {"link-to-device", 4, std::nullopt, FileError::NotRegular},
      {"folder", 4, std::nullopt, FileError::NotRegular},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(dir / c.name, c.max);
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.error) << c.name;
    }
  }
  // For the tail the limit is a length, not a bound to exceed: 3 gives the last three bytes and 9
  // gives the whole file.
  EXPECT_EQ(read_regular_file_tail(dir / "four", 3).value(), "bcd");
  EXPECT_EQ(read_regular_file_tail(dir / "four", 9).value(), "abcd");
  EXPECT_EQ(read_regular_file_tail(dir / "link-to-device", 9).error().kind, FileError::NotRegular);
}

}  // namespace
}  // namespace qarn
