#include "app/startup_migration.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "platform/xdg/autostart.hpp"
#include "support/files.hpp"

extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::read_file;
using qarn::testing::write_file;

// Fresh XDG folders (and HOME) per test.
struct XdgFixture : ::testing::Test {
  fs::path root;
  XdgDirs dirs;
  void SetUp() override {
    root = fs::temp_directory_path() / ("qarn-mig-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dirs = {root / "data", root / "config"};
    fs::create_directories(*dirs.data_home);
    fs::create_directories(*dirs.config_home);
  }
  void TearDown() override { fs::remove_all(root); }

  // A program at path that writes its arguments, one a line, to out.
  void make_recorder(const fs::path& path, const fs::path& out) {
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs a gio command as the desktop would, with only our folders.
  int run_gio(std::vector<std::string> args) {
    std::vector<std::string> argv_s = {"/usr/bin/gio"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"HOME=" + root.string(), "XDG_DATA_HOME=" + dirs.data_home->string(),
                                      "XDG_CONFIG_HOME=" + dirs.config_home->string(),
                                      "XDG_DATA_DIRS=" + (root / "none").string(),
                                      "XDG_CONFIG_DIRS=" + (root / "none").string(), "PATH=/usr/bin:/bin",
                                      "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // The launched program runs detached; wait a bounded time for its line.
  static std::string wait_for(const fs::path& out) {
    for (int i = 0; i < 500; ++i) {
      auto text = read_file(out);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST(DesktopExecArg, QuotesEveryCharacterTheDesktopWouldReadAsSyntax) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/opt/my apps/qarn", "\"/opt/my apps/qarn\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$HOME`id`", "\"/a\\\\$HOME\\\\`id\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%u", "\"/100%%u\""},
      {"/é;'=#", "\"/é;'=#\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in).value(), c.out) << c.in;
  for (std::string_view bad : {"/a\nExec=/bin/evil", "/a\tb", "/a\x7f", "/bad \xff utf-8"})
    EXPECT_FALSE(desktop_exec_arg(bad)) << bad;
}

TEST(Mimeapps, DefaultIsSetAndEveryOtherLineKept) {
  const std::string ours = "x-scheme-handler/qarn=com.brenwick.qarn.desktop;";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", "[Default Applications]\n" + ours + "\n"},
      {"other groups", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"group without the key", "[Default Applications]\ntext/html=web.desktop\n[Removed Associations]\n",
       "[Default Applications]\n" + ours + "\ntext/html=web.desktop\n[Removed Associations]\n"},
      {"another program's handler", "# mine\n[Default Applications]\nx-scheme-handler/qarn = other.desktop;\nb=c\n",
       "# mine\n[Default Applications]\n" + ours + "\nb=c\n"},
      {"ours already, no semicolon", "[Default Applications]\nx-scheme-handler/qarn=com.brenwick.qarn.desktop\n",
       "[Default Applications]\nx-scheme-handler/qarn=com.brenwick.qarn.desktop\n"},
      {"duplicates", "[Default Applications]\nx-scheme-handler/qarn=a.desktop\nx-scheme-handler/qarn=b.desktop\n",
       "[Default Applications]\n" + ours + "\n"},
      {"same key elsewhere", "[Added Associations]\nx-scheme-handler/qarn=a.desktop;\n",
       "[Added Associations]\nx-scheme-handler/qarn=a.desktop;\n\n[Default Applications]\n" + ours + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeapps_with_default(c.in), c.out) << c.what;
}

TEST_F(XdgFixture, LinkOfTheSchemeStartsExactlyThisProgramWithTheLinkAsOneArgument) {
  // Blanks, quotes and shell characters in the path. (A percent sign is
  // written as %%, which GLib does not undo when it checks that the program
  // exists, so it ignores such an entry: nothing else runs.)
  const fs::path bin = root / "my apps $HOME `id` \"q\" back\\slash ;'#" / "qarn";
  const fs::path out = root / "args.txt";
  make_recorder(bin, out);
  ASSERT_TRUE(register_url_scheme_at(dirs, bin));
  const std::string link = "qarn://auth/callback?code=a%20b&state=x";
  ASSERT_EQ(run_gio({"open", link}), 0);
  EXPECT_EQ(wait_for(out), link + "\n");
}

TEST_F(XdgFixture, EntriesNameTheIconLaidOutBesideTheProgram) {
  const fs::path bin = root / "back\\slash" / "qarn";
  fs::create_directories(bin.parent_path());
  auto scheme = url_scheme_entry_text(bin);
  ASSERT_TRUE(scheme);
  EXPECT_EQ(scheme->find("Icon="), std::string::npos) << "no icon drawn, no Icon line";
  fs::create_directories(desktop_icon_path(bin).parent_path());
  std::ofstream(desktop_icon_path(bin)) << "png";
  // The key file's string escape doubles the backslash.
  std::string escaped = desktop_icon_path(bin).string();
  escaped.replace(escaped.find('\\'), 1, "\\\\");
  const std::string line = "\nIcon=" + escaped + "\n";
  scheme = url_scheme_entry_text(bin);
  ASSERT_TRUE(scheme);
  EXPECT_NE(scheme->find(line), std::string::npos) << *scheme;
  auto autostart = config::autostart_entry_text(bin);
  ASSERT_TRUE(autostart);
  EXPECT_NE(autostart->find(line), std::string::npos) << *autostart;
}

TEST_F(XdgFixture, AutostartEntryRunsThisProgramMinimized) {
  const fs::path bin = root / "my apps $x \\y" / "qarn";
  const fs::path out = root / "args.txt";
  make_recorder(bin, out);
  const fs::path entry = *dirs.config_home / "autostart" / "com.brenwick.qarn.desktop";
  ASSERT_TRUE(config::autostart_enable(entry, bin));
  ASSERT_EQ(run_gio({"launch", entry.string()}), 0);
  EXPECT_EQ(wait_for(out), "--minimized\n");
  EXPECT_FALSE(config::autostart_enable(entry, "/a\nb"));
}

TEST_F(XdgFixture, RegistrationRewritesOnlyWhatDiffers) {
  const fs::path entry = *dirs.data_home / "applications" / "com.brenwick.qarn.desktop";
  const fs::path list = *dirs.config_home / "mimeapps.list";
  write_file(list, "[Default Applications]\nx-scheme-handler/qarn=other.desktop\ntext/plain=ed.desktop\n");
  ::chmod(list.c_str(), 0600);
  ASSERT_TRUE(register_url_scheme_at(dirs, "/opt/qarn/qarn"));
  const std::string first = read_file(entry);
  EXPECT_NE(first.find("Exec=\"/opt/qarn/qarn\" %u\n"), std::string::npos) << first;
  EXPECT_NE(first.find("MimeType=x-scheme-handler/qarn;\n"), std::string::npos);
  EXPECT_EQ(read_file(list),
            "[Default Applications]\nx-scheme-handler/qarn=com.brenwick.qarn.desktop;\ntext/plain=ed.desktop\n");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's mode is kept";

  struct stat before_entry {}, before_list {}, after_entry {}, after_list {};
  ::stat(entry.c_str(), &before_entry);
  ::stat(list.c_str(), &before_list);
  ASSERT_TRUE(register_url_scheme_at(dirs, "/opt/qarn/qarn"));
  ::stat(entry.c_str(), &after_entry);
  ::stat(list.c_str(), &after_list);
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino) << "unchanged entry not rewritten";
  EXPECT_EQ(before_list.st_ino, after_list.st_ino) << "unchanged list not rewritten";

  // A moved executable is registered anew.
  ASSERT_TRUE(register_url_scheme_at(dirs, "/usr/local/bin/qarn"));
  EXPECT_NE(read_file(entry).find("Exec=\"/usr/local/bin/qarn\" %u\n"), std::string::npos);
  EXPECT_FALSE(register_url_scheme_at(XdgDirs{std::nullopt, dirs.config_home}, "/opt/qarn/qarn"));
}

struct MigrationCase {
  const char* what;
  bool legacy_autostart;  // the legacy autostart entry is a file
  bool legacy_dir;        // it is a folder instead
  bool menu_entry;
  enum { Works, Fails, Absent } enable;
  bool migrates;
  const char* err;
};

void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.what; }

class Migration : public XdgFixture, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, RemovesLegacyEntriesAndTurnsStartWithTheSystemOn) {
  const auto& c = GetParam();
  const auto legacy = legacy_paths(dirs);
  EXPECT_EQ(*legacy.autostart_entry, *dirs.config_home / "autostart" / "Velmo Qarn.desktop");
  EXPECT_EQ(*legacy.menu_entry, *dirs.data_home / "applications" / "Velmo Qarn.desktop");
  if (c.legacy_autostart) write_file(*legacy.autostart_entry, "[Desktop Entry]\nExec=/old/velmo\n");
  if (c.legacy_dir) fs::create_directories(*legacy.autostart_entry);
  if (c.menu_entry) write_file(*legacy.menu_entry, "[Desktop Entry]\n");
  int enabled = 0;
  std::optional<AutostartEnable> enable;
  if (c.enable != MigrationCase::Absent)
    enable = [&, fails = c.enable == MigrationCase::Fails]() -> Status {
      ++enabled;
      if (fails) return fail("autostart", "read-only folder");
      return {};
    };

  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    migrate_legacy_autostart_with(legacy, enable);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool acts = c.migrates && run == 0;  // the next start does nothing
    EXPECT_EQ(out, acts ? "[migrate] stale autostart 'Velmo Qarn' from pre-rename product found — removing old "
                          "launch entries\n"
                        : "")
        << c.what;
    EXPECT_EQ(err, acts ? std::string(c.err) : "") << c.what;
  }
  EXPECT_EQ(enabled, c.migrates && c.enable != MigrationCase::Absent ? 1 : 0) << c.what;
  if (c.migrates) {
    EXPECT_FALSE(fs::exists(*legacy.autostart_entry)) << c.what;
    EXPECT_FALSE(fs::exists(*legacy.menu_entry)) << c.what;
  } else {
    EXPECT_EQ(fs::exists(*legacy.menu_entry), c.menu_entry) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Migration,
    ::testing::Values(
        MigrationCase{"both entries", true, false, true, MigrationCase::Works, true, ""},
        MigrationCase{"no menu entry", true, false, false, MigrationCase::Works, true, ""},
        MigrationCase{"enable fails", true, false, true, MigrationCase::Fails, true,
                      "[migrate] could not re-enable autostart for current build: autostart: read-only folder\n"},
        MigrationCase{"no manager", true, false, false, MigrationCase::Absent, true,
                      "[migrate] autostart manager unavailable — skipping re-enable\n"},
        MigrationCase{"only the menu entry", false, false, true, MigrationCase::Works, false, ""},
        MigrationCase{"legacy entry not a file", false, true, true, MigrationCase::Works, false, ""}),
    [](const ::testing::TestParamInfo<MigrationCase>& param_info) {
      std::string name;
      for (const char* p = param_info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST_F(XdgFixture, MigrationEnablesTheRealEntryForThisProgram) {
  ::setenv("XDG_CONFIG_HOME", dirs.config_home->c_str(), 1);
  ::setenv("XDG_DATA_HOME", dirs.data_home->c_str(), 1);
  write_file(*dirs.config_home / "autostart" / "Velmo Qarn.desktop", "[Desktop Entry]\n");
  ::testing::internal::CaptureStdout();
  App app(platform::Platform{}, AppPaths{});
  migrate_legacy_autostart(app);
  (void)::testing::internal::GetCapturedStdout();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  const std::string text = read_file(*dirs.config_home / "autostart" / "com.brenwick.qarn.desktop");
  const auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_NE(text.find("Exec=" + desktop_exec_arg(exe->string()).value() + " --minimized\n"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(*dirs.config_home / "autostart" / "Velmo Qarn.desktop"));
}

}  // namespace
}  // namespace qarn
