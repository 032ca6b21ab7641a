// The per-user desktop files, checked the way the desktop reads them: gio
// opens our links and launches our autostart entry.
#include "platform/xdg/xdg_integration.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/xdg/desktop_files.hpp"
#include "support/files.hpp"

namespace qarn::platform::xdg {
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
  ASSERT_TRUE(XdgIntegration(dirs, bin).register_url_scheme());
  const std::string link = "qarn://auth/callback?code=a%20b&state=x";
  ASSERT_EQ(run_gio({"open", link}), 0);
  EXPECT_EQ(wait_for(out), link + "\n");
}

TEST_F(XdgFixture, AutostartEntryRunsThisProgramMinimized) {
  const fs::path bin = root / "my apps $x \\y" / "qarn";
  const fs::path out = root / "args.txt";
  make_recorder(bin, out);
  const fs::path entry = *dirs.config_home / "autostart" / "com.brenwick.qarn.desktop";
  XdgIntegration os(dirs, bin);
  EXPECT_EQ(os.autostart_entry(), entry);
  EXPECT_FALSE(os.autostart_is_enabled().value());
  ASSERT_TRUE(os.autostart_enable());
  EXPECT_TRUE(os.autostart_is_enabled().value());
  ASSERT_EQ(run_gio({"launch", entry.string()}), 0);
  EXPECT_EQ(wait_for(out), "--minimized\n");
  ASSERT_TRUE(os.autostart_disable());
  EXPECT_FALSE(os.autostart_is_enabled().value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(os.autostart_disable()) << "no entry is no error";
  EXPECT_FALSE(XdgIntegration(dirs, "/a\nb").autostart_enable());
  EXPECT_NE(autostart_entry_text("/opt/my apps/qarn").value().find("Exec=\"/opt/my apps/qarn\" --minimized\n"),
            std::string::npos);
}

TEST_F(XdgFixture, RegistrationRewritesOnlyWhatDiffers) {
  const fs::path entry = *dirs.data_home / "applications" / "com.brenwick.qarn.desktop";
  const fs::path list = *dirs.config_home / "mimeapps.list";
  write_file(list, "[Default Applications]\nx-scheme-handler/qarn=other.desktop\ntext/plain=ed.desktop\n");
  ::chmod(list.c_str(), 0600);
  ASSERT_TRUE(XdgIntegration(dirs, "/opt/qarn/qarn").register_url_scheme());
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
  ASSERT_TRUE(XdgIntegration(dirs, "/opt/qarn/qarn").register_url_scheme());
  ::stat(entry.c_str(), &after_entry);
  ::stat(list.c_str(), &after_list);
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino) << "unchanged entry not rewritten";
  EXPECT_EQ(before_list.st_ino, after_list.st_ino) << "unchanged list not rewritten";

  // A moved executable is registered anew.
  ASSERT_TRUE(XdgIntegration(dirs, "/usr/local/bin/qarn").register_url_scheme());
  EXPECT_NE(read_file(entry).find("Exec=\"/usr/local/bin/qarn\" %u\n"), std::string::npos);
  EXPECT_FALSE(XdgIntegration(XdgDirs{std::nullopt, dirs.config_home}, "/opt/qarn/qarn").register_url_scheme());
  EXPECT_FALSE(XdgIntegration(dirs, std::nullopt).register_url_scheme());
}


struct LegacyCase {
  const char* what;
  bool autostart_file;  // the earlier name's autostart entry is a file
  bool autostart_dir;   // it is a folder instead
  bool menu_entry;
  bool present;
};

TEST_F(XdgFixture, EarlierNameEntriesAreFoundAndRemoved) {
  const LegacyCase cases[] = {
      {"both entries", true, false, true, true},
      {"no menu entry", true, false, false, true},
      {"only the menu entry", false, false, true, false},
      {"autostart entry not a file", false, true, true, false},
  };
  XdgIntegration os(dirs, "/opt/qarn/qarn");
  const fs::path autostart = *dirs.config_home / "autostart" / "Velmo Qarn.desktop";
  const fs::path menu = *dirs.data_home / "applications" / "Velmo Qarn.desktop";
  EXPECT_EQ(os.legacy_autostart_entry("Velmo Qarn"), autostart);
  EXPECT_EQ(os.legacy_menu_entry("Velmo Qarn"), menu);
  for (const auto& c : cases) {
    fs::remove_all(autostart);
    fs::remove_all(menu);
    if (c.autostart_file) write_file(autostart, "[Desktop Entry]\nExec=/old/velmo\n");
    if (c.autostart_dir) fs::create_directories(autostart);
    if (c.menu_entry) write_file(menu, "[Desktop Entry]\n");
    EXPECT_EQ(os.legacy_autostart_present("Velmo Qarn"), c.present) << c.what;
    if (!c.present) continue;
    os.remove_legacy_entries("Velmo Qarn");
    EXPECT_FALSE(fs::exists(autostart)) << c.what;
    EXPECT_FALSE(fs::exists(menu)) << c.what;
    EXPECT_FALSE(os.legacy_autostart_present("Velmo Qarn")) << c.what;
    os.remove_legacy_entries("Velmo Qarn");  // nothing left: no harm
  }
  XdgIntegration nowhere(XdgDirs{}, "/opt/qarn/qarn");
  EXPECT_FALSE(nowhere.legacy_autostart_present("Velmo Qarn"));
  EXPECT_FALSE(nowhere.autostart_available());
  EXPECT_EQ(nowhere.autostart_enable().error(), "autostart: the user's configuration folder cannot be resolved");
  EXPECT_EQ(nowhere.autostart_is_enabled().error(), "autostart: the user's configuration folder cannot be resolved");
}

TEST_F(XdgFixture, EntriesFollowTheEnvironmentAndThisExecutable) {
  ::setenv("XDG_CONFIG_HOME", dirs.config_home->c_str(), 1);
  ::setenv("XDG_DATA_HOME", dirs.data_home->c_str(), 1);
  auto os = XdgIntegration::from_env();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(os.autostart_enable());
  const std::string text = read_file(*dirs.config_home / "autostart" / "com.brenwick.qarn.desktop");
  const auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_NE(text.find("Exec=" + desktop_exec_arg(exe->string()).value() + " --minimized\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace qarn::platform::xdg
