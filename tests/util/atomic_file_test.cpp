/*
 * Drives atomic file replacement against a real scratch folder, first through the one-call form
 * and then through an AtomicFile taken step by step. Failures are provoked by a missing parent
 * folder and by a non-empty directory standing at the target's path. After a step the tests look
 * at the target's content and mode and at what is left in the folder.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::read_file;
using qarn::testing::write_file;

struct AtomicFileTest : ::testing::Test {
  qarn::testing::ScratchDir scratch{"atomic"};
  // Initialised from scratch, so it has to stay declared after it.
  const fs::path dir = scratch.path();
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, ReplacesTheTargetWithTheWholeTextAndItsMode) {
  const fs::path target = dir / "settings.json";
  for (unsigned mode : {0600u, 0644u}) {
    // The old text is longer than "{}", so an overwrite without truncation would leave a tail, and
    // mode 0666 matches neither wanted mode.
    write_file(target, "an older and longer text");
    ::chmod(target.c_str(), 0666);
    ASSERT_TRUE(write_file_atomic(target, "{}", mode));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(listing(), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
  }
}

TEST_F(AtomicFileTest, EveryFailingStepNamesItselfAndLeavesTheTargetAlone) {
  // The folder does not exist: nothing can be created in it.
  const fs::path nowhere = dir / "missing" / "a.json";
  EXPECT_EQ(write_file_atomic(nowhere, "x").error().text,
            "cannot write " + nowhere.string() + ": No such file or directory");

  // The target is a folder with something in it: the rename fails and the
  // temporary file goes again.
  const fs::path busy = dir / "busy";
  // Relies on write_file making the parent folder, which is what puts a directory at the target's
  // path.
  write_file(busy / "inside", "kept");
  EXPECT_EQ(write_file_atomic(busy, "x").error().text, "cannot replace " + busy.string() + ": Is a directory");
  EXPECT_EQ(read_file(busy / "inside"), "kept");
  EXPECT_EQ(listing(), std::vector<std::string>{"busy"});
}

TEST_F(AtomicFileTest, AFixedPartFileIsKeptOnlyWhenAsked) {
  const fs::path busy = dir / "lib.so";
  write_file(busy / "inside", "x");
  // The order matters: the pass with false comes last and leaves the part file that is read after
  // the loop.
  for (bool remove : {true, false}) {
    {
      // The object ends with the inner block, before the check for the part file, so cleanup done
      // by its destructor is counted.
      auto file = AtomicFile::create(busy, {.mode = 0600, .temp_path = dir / "lib.part", .remove_on_failure = remove});
      ASSERT_TRUE(file) << file.error().text;
      ASSERT_TRUE(file->write("complete"));
      ASSERT_TRUE(file->finish());
      EXPECT_TRUE(file->replace().error().text.starts_with("cannot replace "));
    }
    EXPECT_EQ(fs::exists(dir / "lib.part"), !remove);
  }
  EXPECT_EQ(read_file(dir / "lib.part"), "complete");

  // A stale part file is truncated, and a committed one is the target.
  const fs::path target = dir / "model.onnx";
  auto file = AtomicFile::create(target, {.temp_path = dir / "model.onnx.part"});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "model.onnx.part"));
}

}  // namespace
}  // namespace qarn
