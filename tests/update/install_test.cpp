/*
 * Runs install_update against a program tree in a scratch folder and judges it by what is on disk
 * afterwards. The fixture lays out an installed 0.8.2 and keeps a text snapshot of the whole
 * scratch folder; a refused archive must leave that snapshot unchanged, while an accepted one is
 * read back through root. Archives are built entry by entry or packed by the system tar.
 * remove_replaced_tree is tried both on the tree an install sets aside and on a folder of the same
 * name that no install made.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "update/update_test_support.hpp"

namespace qarn::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tar_entry;
using testing::tgz;
using testing::write_file;

// Every path below dir with its kind and content, to see that nothing changed.
std::string snapshot(const fs::path& dir) {
  std::vector<std::string> lines;
  // The iterator does not descend into linked folders by default, so a link out of the tree is
  // recorded but its target is not walked.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    // Links are asked for first because is_directory and the file read both follow them; a link to
    // a folder would otherwise be listed as a folder and its target left out.
    if (it->is_symlink()) {
      lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " = " + read_file(it->path()));
    }
  }
  // Directory order is unspecified, so two snapshots compare equal only once sorted.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// "d/d/.../x": levels names, the last one "x".
std::string nested_name(int levels) {
  std::string name;
  // Counts from 1 because the final "x" is itself a level: 3 gives "d/d/x".
  for (int i = 1; i < levels; ++i) name += "d/";
  return name + "x";
}

struct InstallTree : ::testing::Test {
  testing::ScratchDir scratch;
  fs::path root;
  std::string before;
  void SetUp() override {
    root = scratch.path() / "opt" / "qarn";
    write_file(root / "qarn", testing::program_script("0.8.2"));
    fs::permissions(root / "qarn", fs::perms(0755));
    write_file(root / "resources" / "ocr-v6" / "keys.txt", "old keys");
    // Lies outside the program tree but inside the snapshot, so a write that escapes to it shows.
    write_file(scratch.path() / "outside.txt", "untouched");
    // Taken last, once the whole starting state is written.
    before = snapshot(scratch.path());
  }
};

// The cases share one fixture: each refusal must leave the tree as it was, which is also what the
// next case starts from.
TEST_F(InstallTree, HostileOrDamagedArchivesChangeNothing) {
  // Put into most of the archives so that the refusal comes from the entry beside it and not from
  // a missing program.
  const std::string program = tar_entry("qarn", testing::program_script("0.9.0"), '0', 0755);
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  // A well-formed archive; only its first half is used, as the truncated case.
  const std::string whole = tgz({program, tar_entry("resources/keys.txt", "new keys")});
  // In the case of links that lead out together, "sub/up" points to "../here/../x". Read as text
  // that is "x", inside the folder; but "here" is a link to ".", so "here/.." is the folder's
  // parent and "x" lies beside the folder. The NUL case gives its length of 11 because a string
  // built from the bare literal would end at the first NUL.
  const Case cases[] = {
      {"parent", tgz({program, tar_entry("../outside.txt", "changed")}),
       "The update archive is refused: entry \"../outside.txt\" leaves its folder"},
      {"inner parent", tgz({program, tar_entry("resources/../../x", "x")}),
       "The update archive is refused: entry \"resources/../../x\" leaves its folder"},
      {"absolute", tgz({program, tar_entry("/tmp/qarn-evil", "x")}),
       "The update archive is refused: entry \"/tmp/qarn-evil\" has an absolute name"},
      {"link out", tgz({program, tar_entry("lib", {}, '2', 0777, "../..")}),
       "The update archive is refused: link \"lib\" points out of its folder"},
      {"absolute link", tgz({program, tar_entry("etc", {}, '2', 0777, "/etc")}),
       "The update archive is refused: link \"etc\" points out of its folder"},
      {"links that lead out together",
       tgz({program, tar_entry("here", {}, '2', 0777, "."), tar_entry("sub/", {}, '5', 0755),
            tar_entry("sub/up", {}, '2', 0777, "../here/../x")}),
       "The update archive is refused: link \"sub/up\" points out of its folder"},
      {"write through a link", tgz({program, tar_entry("res", {}, '2', 0777, "resources"), tar_entry("res/a", "a")}),
       "The update archive is refused: entry \"res/a\" goes through a link or a file"},
      {"hard link", tgz({program, tar_entry("copy", {}, '1', 0644, "qarn")}),
       "The update archive is refused: entry \"copy\" is a hard link"},
      {"device", tgz({program, tar_entry("dev", {}, '3')}),
       "The update archive is refused: entry \"dev\" is not a file, folder or link"},
      {"twice", tgz({program, program}), "The update archive is refused: entry \"qarn\" appears twice"},
      {"no program", tgz({tar_entry("resources/keys.txt", "new keys")}),
       "The update archive is refused: it holds no program \"qarn\" at its top"},
      {"program not executable", tgz({tar_entry("qarn", "#!/bin/sh\n", '0', 0644)}),
       "The update archive is refused: it holds no program \"qarn\" at its top"},
      // Compared with its NUL, each part passes; created, each is "..".
      {"NUL in a pax name",
       tgz({program, testing::pax_header("path", std::string("..\0a/..\0b/x", 11)), tar_entry("x", "x")}),
       "The update archive is damaged: invalid tar.gz archive: Entry name holds a NUL byte"},
      {"truncated", whole.substr(0, whole.size() / 2),
       "The update archive is damaged: invalid tar.gz archive: gzip stream is truncated"},
      {"not gzip", "PK\3\4 not a tar.gz", "The update archive is damaged: invalid tar.gz archive: Not a gzip stream"},
      {"65 levels deep", tgz({program, testing::pax_header("path", nested_name(65)), tar_entry("x", "x")}),
       "The update archive is refused: an entry lies more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = install_update(root, "qarn", c.archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Also catches a staging folder left beside the root, since the snapshot starts at the scratch
    // folder.
    EXPECT_EQ(snapshot(scratch.path()), before);
    // This path is outside the scratch folder, where the snapshot cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/qarn-evil"));
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
  }
}

TEST_F(InstallTree, AWholeTreeFromTheSystemTarReplacesTheOldOne) {
  // Laid out as `cmake --install` would, then packed by tar with a link inside.
  const fs::path stage = scratch.path() / "stage";
  write_file(stage / "qarn", testing::program_script("0.9.0"));
  fs::permissions(stage / "qarn", fs::perms(0755));
  write_file(stage / "resources" / "ocr-v6" / "keys.txt", "new keys");
  // The target is relative to the link's own folder, so it stays inside the tree wherever that is
  // moved.
  fs::create_symlink("ocr-v6/keys.txt", stage / "resources" / "keys.txt");
  const fs::path archive = scratch.path() / "update.tar.gz";
  // Packing "." gives names that begin with "./" and an entry for the top folder itself, forms the
  // hand-built archives do not have.
  ASSERT_TRUE(testing::run_program({"tar", "-czf", archive.string(), "-C", stage.string(), "."}));

  auto r = install_update(root, "qarn", read_file(archive));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, root / "qarn");
  // Read through the link, so this holds only if the link and its target both arrived.
  EXPECT_EQ(read_file(root / "resources" / "keys.txt"), "new keys");
  EXPECT_EQ(fs::status(root / "qarn").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  std::string out;
  ASSERT_TRUE(testing::run_program({r->string()}, &out));
  EXPECT_EQ(out, "0.9.0\n");
  // The old tree is kept beside it until the new program has started.
  const fs::path previous = scratch.path() / "opt" / "qarn.previous";
  EXPECT_EQ(read_file(previous / "resources" / "ocr-v6" / "keys.txt"), "old keys");
  // Nothing else is left beside the tree.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(scratch.path() / "opt")) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"qarn", "qarn.previous"}));

  remove_replaced_tree(root);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_TRUE(fs::exists(root / "qarn"));
}

// The counterpart of the refused 65 levels: together they pin the limit at exactly 64.
TEST_F(InstallTree, AnEntryAtTheLastLevelAllowedIsInstalled) {
  // 63 times "d/" and "x" make 127 characters, more than the 100-byte name field of a tar header,
  // so the name travels in a pax header that overrides the "x" of the next entry.
  const std::string name = nested_name(64);
  auto r = install_update(root, "qarn",
                          tgz({tar_entry("qarn", testing::program_script("0.9.0"), '0', 0755),
                               testing::pax_header("path", name), tar_entry("x", "deep")}));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(root / name), "deep");
}

// One foreign folder is tried twice: the clean-up must not delete it, and an install must stop
// instead of replacing it.
TEST_F(InstallTree, AFolderOfThatNameTheUpdaterDidNotMakeIsLeftAlone) {
  const fs::path previous = scratch.path() / "opt" / "qarn.previous";
  write_file(previous / "mine.txt", "the user's");
  remove_replaced_tree(root);
  EXPECT_EQ(read_file(previous / "mine.txt"), "the user's");
  // The archive itself is acceptable, so the folder in the way is the only ground for refusal.
  auto r = install_update(root, "qarn", tgz({tar_entry("qarn", testing::program_script("0.9.0"), '0', 0755)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update install: " + previous.string() + " is in the way");
  EXPECT_EQ(read_file(root / "resources" / "ocr-v6" / "keys.txt"), "old keys");
}

}  // namespace
}  // namespace qarn::update
