/*
 * Builds a tree of some shape beside an outside folder, removes it, and checks that the path is
 * gone and the outside file still has its text.
 */
#include "util/remove_tree.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::nest_past_limits;
using testing::write_file;

// Whatever the shape, the path goes and what its links point at stays.
TEST(RemoveTree, RemovesEveryShapeAndFollowsNoLink) {
  struct Case {
    const char* what;
    // Returns false when the shape could not be built, which stops the test before anything is
    // removed.
    std::function<bool(const fs::path& path, const fs::path& outside)> make;
  } cases[] = {
      {"nested past the path-length and descriptor limits, a link out at the bottom",
       [](const fs::path& p, const fs::path& out) { return nest_past_limits(p, out); }},
      {"wide, with links to a folder and a file outside",
       [](const fs::path& p, const fs::path& out) {
         for (int i = 0; i < 50; ++i) write_file(p / ("f" + std::to_string(i)) / "x.txt", "x");
         fs::create_directory_symlink(out, p / "f7" / "to-folder");
         fs::create_symlink(out / "keep.txt", p / "to-file");
         return true;
       }},
      {"itself a link to a folder outside",
       [](const fs::path& p, const fs::path& out) {
         fs::create_directory_symlink(out, p);
         return true;
       }},
      {"a file", [](const fs::path& p, const fs::path&) {
         write_file(p, "x");
         return true;
       }},
      {"missing", [](const fs::path&, const fs::path&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir scratch("remove-tree");
    const fs::path outside = scratch / "outside";
    // Also brings the outside folder into being, which the links made next point to.
    write_file(outside / "keep.txt", "kept");
    const fs::path path = scratch / "tree";
    ASSERT_TRUE(c.make(path, outside));
    // Called on the spot so that the descriptor guard lives just for the removal and the checks
    // below run without it.
    auto removed = [&] {
      testing::FewDescriptors few;
      return remove_tree(path);
    }();
    ASSERT_TRUE(removed) << removed.error().text;
    // The link itself is looked at: a plain exists follows links and would take a dangling one for
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(testing::read_file(outside / "keep.txt"), "kept");
  }
}

}  // namespace
}  // namespace qarn
