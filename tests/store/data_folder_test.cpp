// The data folder is ours alone: one that another user owns is refused,
// one left open to others is closed before anything is written, and a link
// that another user made in it is replaced, never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store/settings_store.hpp"
#include "store_test_app.hpp"
#include "util/private_dir.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

constexpr uid_t kOtherUser = 4242;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST(DataFolder, AnotherUsersOrAnOpenFolderIsRefusedOrClosedBeforeAnyWrite) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    unsigned mode;
    bool other_owner;     // the folder belongs to another user (root only)
    const char* refusal;  // the save's error after "Failed to persist ...: ", none when it saves
  } cases[] = {
      {"ours and private", 0700, false, nullptr},
      {"ours, left open to everyone", 0777, false, nullptr},
      {"ours, open to the group", 0770, false, nullptr},
      {"another user's", 0700, true, "the data folder {} belongs to another user (uid 4242)"},
      {"another user's, open to everyone", 0777, true, "the data folder {} belongs to another user (uid 4242)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && !root) continue;  // only root can give a folder away
    StoreTestApp t;
    const fs::path dir = *t.data_dir();
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
    }
    // Straight, and as the start and every save ask it.
    const auto checked = make_private_data_dir(dir);
    const Answer saved = t.call("save_target_lang", {{"lang", "German"}});
    if (c.refusal) {
      const std::string why = fmt::format(fmt::runtime(c.refusal), dir.string());
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, why);
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().text.ends_with(": " + why)) << saved.error().text;
      EXPECT_TRUE(fs::is_empty(dir));
      EXPECT_EQ(mode_of(dir), c.mode);
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
      EXPECT_TRUE(saved) << saved.error().text;
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(parse_json(read_file(t.settings_file())).value()["target_lang"], "German");
    }
  }
}

TEST(DataFolder, ALinkAnotherUserMadeIsReplacedAndWhatItNamesIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link another user's";
  for (const char* ours : {"{\"k\": 1}", "not the settings: a file of ours"}) {
    SCOPED_TRACE(ours);
    StoreTestApp t;
    fs::create_directories(*t.data_dir());
    const fs::path file_of_ours = t.root() / "notes.txt";
    write_file(file_of_ours, ours);
    fs::create_symlink(file_of_ours, t.settings_file());
    ASSERT_EQ(::lchown(t.settings_file().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_TRUE(t.call("save_target_lang", {{"lang", "German"}}));
    EXPECT_EQ(read_file(file_of_ours), ours);
    EXPECT_FALSE(fs::is_symlink(t.settings_file()));
    EXPECT_EQ(mode_of(t.settings_file()), 0600u);
    EXPECT_EQ(parse_json(read_file(t.settings_file())).value()["target_lang"], "German");
    std::error_code ec;
    for (auto& e : fs::directory_iterator(t.root(), ec))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qarn
