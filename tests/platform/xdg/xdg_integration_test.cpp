// The per-user desktop files, checked the way the desktop reads them: gio
// opens our links and launches our autostart entry.
#include "platform/xdg/xdg_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/xdg/desktop_files.hpp"
#include "support/child_process.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn::platform::xdg {
namespace {

namespace fs = std::filesystem;
using qarn::testing::read_file;
using qarn::testing::write_file;

// Fresh XDG folders (and HOME) per test.
struct XdgFixture : ::testing::Test {
  // Declared before root, which takes its path from it: members are initialised in the order they
  // stand in.
  qarn::testing::ScratchDir scratch{"mig"};
  const fs::path root = scratch.path();
  XdgDirs dirs;
  void SetUp() override {
    // Both optionals are filled here, so the tests can dereference them without a check; the tests
    // about a folder that cannot be resolved build their own XdgDirs.
    dirs = {root / "data", root / "config"};
    fs::create_directories(*dirs.data_home);
    fs::create_directories(*dirs.config_home);
  }

  // A program at path that writes its arguments, one a line, to out.
  void make_recorder(const fs::path& path, const fs::path& out) {
    // printf ends each argument with a newline, so a link passed whole reads back as one line and
    // a split one as several. The shell creates out before printf fills it, which is why wait_for
    // looks for the closing newline. out stands between single quotes in the script and so must
    // hold none itself.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    // The openers execute the file directly, so it needs the execute bit besides its #! line.
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs a desktop's opener (gio, xdg-open) as the desktop would, with only
  // our folders and no desktop environment named, as in a bare window
  // manager's session.
  int run_opener(std::vector<std::string> argv_s) {
    const char* display = std::getenv("DISPLAY");
    // Nothing is inherited, so the tester's own handlers and defaults cannot answer in our place.
    // The "none" folder is one that no test makes: both system search paths lead nowhere, and the
    // entry under test is the one left to find.
    qarn::testing::ChildProcess opener(std::move(argv_s),
                                       {.environment = {{"HOME", root.string()},
                                                        {"XDG_DATA_HOME", dirs.data_home->string()},
                                                        {"XDG_CONFIG_HOME", dirs.config_home->string()},
                                                        {"XDG_DATA_DIRS", (root / "none").string()},
                                                        {"XDG_CONFIG_DIRS", (root / "none").string()},
                                                        {"PATH", "/usr/bin:/bin"},
                                                        // xdg-open looks for a handler only where it sees a display.
                                                        {"DISPLAY", display ? display : ":0"},
                                                        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                                        .inherit_environment = false});
    // Both failures are negative, outside the 0 to 255 of an exit status: -1 is an opener that did
    // not start, -2 one that did not exit normally, such as by a signal. A caller that expects 0
    // can tell them apart in its message.
    if (!opener.started()) return -1;
    const int status = opener.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  int run_gio(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/gio");
    return run_opener(std::move(args));
  }

  // The file GTK's icon theme finds for a name, looked up as a panel or a
  // menu would, with only our data folder and the system's themes.
  std::string themed_icon_file(const std::string& name) {
    // Repeated calls share this file. The script writes it even when no icon is found, so an empty
    // answer replaces an earlier path and the other way round.
    const fs::path out = root / "lookup.txt";
    // With -c, Python's argv[0] is "-c" itself, so the name is argv[1] and the output path
    // argv[2]. The size asked for, 256, is that of the folder the icon is installed in.
    std::string script =
        "import gi,sys\ngi.require_version('Gtk','3.0')\nfrom gi.repository import Gtk\n"
        "i=Gtk.IconTheme.new().lookup_icon(sys.argv[1],256,0)\nopen(sys.argv[2],'w').write(i.get_filename() if i else "
        "'')\n";
    // A new process for each lookup starts with no icon theme loaded, so an icon installed between
    // two calls cannot be missed through a stale cache in memory.
    qarn::testing::ChildProcess lookup({"/usr/bin/python3", "-c", script, name, out.string()},
                                       {.environment = {{"HOME", root.string()},
                                                        {"XDG_DATA_HOME", dirs.data_home->string()},
                                                        {"XDG_DATA_DIRS", "/usr/share"},
                                                        {"PATH", "/usr/bin:/bin"}},
                                        .inherit_environment = false});
    if (!lookup.started()) return "spawn failed";
    lookup.wait();
    return read_file(out);
  }

  // The launched program runs detached; wait a bounded time for its line.
  static std::string wait_for(const fs::path& out) {
    // 500 rounds of 10 ms make about five seconds. After that the empty string comes back, which
    // equals none of the expected texts, so a program that was not launched fails the comparison
    // instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      auto text = read_file(out);
      // Text without a final newline is taken as still being written, and read again in the next
      // round.
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

// Two layers of escaping add up. Inside quotes a special character gets a backslash, and the
// desktop file's string rules then double each backslash: a quote mark ends up behind two, and a
// single backslash becomes two and then four. A percent sign is doubled against field codes but
// needs no quotes. An empty path becomes a pair of quotes, so that it still counts as an argument.
TEST(DesktopExecArg, QuotesOnlyAPathThatHoldsACharacterTheDesktopWouldReadAsSyntax) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/opt/qarn/qarn", "/opt/qarn/qarn"},
      {"/opt/qarn-1.2/bin/a=b,c+é", "/opt/qarn-1.2/bin/a=b,c+é"},
      {"/opt/my apps/qarn", "\"/opt/my apps/qarn\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$HOME`id`", "\"/a\\\\$HOME\\\\`id\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%u", "/100%%u"},
      {"/é;'=#", "\"/é;'=#\""},
      {"~/q(1)*?", "\"~/q(1)*?\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in).value(), c.out) << c.in;
  // These have no valid form in an entry and give an error instead of a text. The newline would
  // end the Exec value and begin a second Exec line; the others are a tab, the DEL character and a
  // byte that cannot occur in UTF-8.
  for (std::string_view bad : {"/a\nExec=/bin/evil", "/a\tb", "/a\x7f", "/bad \xff utf-8"})
    EXPECT_FALSE(desktop_exec_arg(bad)) << bad;
}

// The key counts in the [Default Applications] group alone. If it is missing there, our line goes
// right below the header; if the group is missing, it is appended after a blank line, which an
// empty file does without. Several lines for the key become one. A line that already names us
// stays as it is, even without the semicolon, so there is no reason to rewrite the file.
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
  // The link holds ?, & and %20, which a shell or a second round of field code expansion would
  // change; it has to arrive byte for byte.
  const std::string link = "qarn://auth-callback?code=a%20b&state=x";
  const std::vector<std::string> gio = {"/usr/bin/gio", "open", link};
  // xdg-open without a desktop environment reads Exec itself and takes its
  // first blank-separated word as the program, quotes and all: a path that
  // needs quoting is beyond it, whatever the entry says.
  const std::vector<std::string> xdg_open = {"/usr/bin/xdg-open", link};
  struct Case {
    std::string dir;
    std::vector<std::vector<std::string>> openers;
  } cases[] = {
      {"bin", {xdg_open, gio}},
      // Blanks, quotes and shell characters. (A percent sign is written as
      // %%, which GLib does not undo when it checks that the program exists,
      // so it ignores such an entry: nothing else runs.)
      {"my apps $HOME `id` \"q\" back\\slash ;'#", {gio}},
  };
  for (const auto& c : cases) {
    const fs::path bin = root / c.dir / "qarn";
    const fs::path out = root / "args.txt";
    make_recorder(bin, out);
    // Both cases share the same folders, so the second registration also has to replace the Exec
    // line that the first one left.
    ASSERT_TRUE(XdgIntegration(dirs, bin).register_url_scheme());
    for (const auto& opener : c.openers) {
      // The text of the opener before would satisfy wait_for at once and hide a launch that did
      // not happen.
      fs::remove(out);
      ASSERT_EQ(run_opener(opener), 0) << opener[0] << " " << c.dir;
      EXPECT_EQ(wait_for(out), link + "\n") << opener[0] << " " << c.dir;
    }
  }
}

TEST_F(XdgFixture, AutostartEntryRunsThisProgramMinimized) {
  // The blank, the dollar sign and the backslash force the quoted form of Exec, so the launch
  // below also checks that GLib undoes the escaping.
  const fs::path bin = root / "my apps $x \\y" / "qarn";
  const fs::path out = root / "args.txt";
  make_recorder(bin, out);
  const fs::path entry = *dirs.config_home / "autostart" / "com.brenwick.qarn.desktop";
  XdgIntegration os(dirs, bin);
  EXPECT_EQ(os.autostart_entry(), entry);
  // value() keeps "not enabled" apart from "could not be told", which is an error, as the test
  // with no folders at all shows.
  EXPECT_FALSE(os.autostart_is_enabled().value());
  ASSERT_TRUE(os.autostart_enable());
  EXPECT_TRUE(os.autostart_is_enabled().value());
  // gio launch reads the entry by its path, with no lookup of a handler. No link is given, so the
  // flag must be the single argument recorded.
  ASSERT_EQ(run_gio({"launch", entry.string()}), 0);
  EXPECT_EQ(wait_for(out), "--minimized\n");
  ASSERT_TRUE(os.autostart_disable());
  EXPECT_FALSE(os.autostart_is_enabled().value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(os.autostart_disable()) << "no entry is no error";
  // A newline in the program's path cannot be put into an Exec line, as with desktop_exec_arg, so
  // enabling reports a failure.
  EXPECT_FALSE(XdgIntegration(dirs, "/a\nb").autostart_enable());
  // The flag stands outside the quotes; inside them it would be part of the program's path.
  EXPECT_NE(autostart_entry_text("/opt/my apps/qarn").value().find("Exec=\"/opt/my apps/qarn\" --minimized\n"),
            std::string::npos);
}

TEST_F(XdgFixture, RegistrationRewritesOnlyWhatDiffers) {
  const fs::path entry = *dirs.data_home / "applications" / "com.brenwick.qarn.desktop";
  const fs::path list = *dirs.config_home / "mimeapps.list";
  // Another program holds the scheme at first, and an unrelated line follows, so the result shows
  // both the replacement and what must survive it.
  write_file(list, "[Default Applications]\nx-scheme-handler/qarn=other.desktop\ntext/plain=ed.desktop\n");
  ::chmod(list.c_str(), 0600);
  ASSERT_TRUE(XdgIntegration(dirs, "/opt/qarn/qarn").register_url_scheme());
  const std::string first = read_file(entry);
  // This path needs no quotes. %u is the field code at which the desktop puts a single link.
  EXPECT_NE(first.find("Exec=/opt/qarn/qarn %u\n"), std::string::npos) << first;
  EXPECT_NE(first.find("MimeType=x-scheme-handler/qarn;\n"), std::string::npos);
  EXPECT_EQ(read_file(list),
            "[Default Applications]\nx-scheme-handler/qarn=com.brenwick.qarn.desktop;\ntext/plain=ed.desktop\n");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  // The list belongs to the user and other programs use it too, so replacing its content must not
  // open it to others or close it further.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's mode is kept";

  struct stat before_entry {
  }, before_list{}, after_entry{}, after_list{};
  ::stat(entry.c_str(), &before_entry);
  ::stat(list.c_str(), &before_list);
  ASSERT_TRUE(XdgIntegration(dirs, "/opt/qarn/qarn").register_url_scheme());
  ::stat(entry.c_str(), &after_entry);
  ::stat(list.c_str(), &after_list);
  // A file replaced by renaming a new one over it gets another inode number, so equal numbers
  // before and after show that no replacement took place.
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino) << "unchanged entry not rewritten";
  EXPECT_EQ(before_list.st_ino, after_list.st_ino) << "unchanged list not rewritten";

  // A moved executable is registered anew.
  ASSERT_TRUE(XdgIntegration(dirs, "/usr/local/bin/qarn").register_url_scheme());
  EXPECT_NE(read_file(entry).find("Exec=/usr/local/bin/qarn %u\n"), std::string::npos);
  // Without a data folder there is no place for the entry, and without the program's path there is
  // nothing to write in Exec; each alone makes the registration fail.
  EXPECT_FALSE(XdgIntegration(XdgDirs{std::nullopt, dirs.config_home}, "/opt/qarn/qarn").register_url_scheme());
  EXPECT_FALSE(XdgIntegration(dirs, std::nullopt).register_url_scheme());
}

// Opening a fifo for reading normally waits until somebody writes to it, so the list has to be
// recognised as no regular file before a plain read could hang the program.
TEST_F(XdgFixture, AFifoAtTheDefaultsListFailsTheRegistrationWithoutBlocking) {
  const fs::path list = *dirs.config_home / "mimeapps.list";
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  Status registered;
  // The lambda stores its result outside, so that the error can be examined once the call is known
  // to have come back.
  EXPECT_TRUE(qarn::testing::returns_despite_fifo(
      list, [&] { registered = XdgIntegration(dirs, "/opt/qarn/qarn").register_url_scheme(); }));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text, "read " + list.string() + ": not a regular file");
  struct stat st {};
  // Looking at the file's type does not open the fifo, so the check itself cannot block.
  ASSERT_EQ(::lstat(list.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "nothing was written in its place";
}

#ifdef QARN_DESKTOP_ICON
TEST_F(XdgFixture, EntriesNameTheProgramsIconWhichTheIconThemeFinds) {
  // The program's tree as the build lays it out, with the icon it draws.
  const fs::path exe = root / "opt" / "qarn";
  // The icon is found from the program's own location: resources/icons beside the executable.
  const fs::path bundled = root / "opt" / "resources" / "icons" / "qarn.png";
  const std::string picture = read_file(QARN_DESKTOP_ICON);
  // The length is checked first because substr throws when it starts past the end. A PNG file
  // begins with one byte that is not text, followed by the letters PNG.
  ASSERT_GT(picture.size(), 8u);
  ASSERT_EQ(picture.substr(1, 3), "PNG");
  write_file(bundled, picture);
  XdgIntegration os(dirs, exe);
  const fs::path icon = *dirs.data_home / "icons" / "hicolor" / "256x256" / "apps" / "com.brenwick.qarn.png";
  EXPECT_EQ(os.icon_file(), icon);
  // Shows that the system's themes have no icon of this name, so the later find can come only from
  // our installation.
  EXPECT_EQ(themed_icon_file("com.brenwick.qarn"), "") << "found before it was installed";

  // Registering the scheme also copies the bundled icon into the user's icon theme; no separate
  // call is needed.
  ASSERT_TRUE(os.register_url_scheme());
  EXPECT_EQ(read_file(icon), picture);
  EXPECT_EQ(themed_icon_file("com.brenwick.qarn"), icon.string());
  const std::string entry = read_file(*dirs.data_home / "applications" / "com.brenwick.qarn.desktop");
  // The entry gives the icon's name, without folder or extension, and leaves finding the file to
  // the icon theme.
  EXPECT_NE(entry.find("\nIcon=com.brenwick.qarn\n"), std::string::npos) << entry;

  // Installed again only when it differs: a new build's icon replaces it.
  struct stat before {
  }, after{};
  ::stat(icon.c_str(), &before);
  ASSERT_TRUE(os.register_url_scheme());
  ::stat(icon.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged icon was rewritten";
  // Only the bundled picture changes here; the entry and the icon's name stay the same, so the
  // difference has to be seen in the icon itself.
  write_file(bundled, picture + "changed");
  ASSERT_TRUE(os.register_url_scheme());
  EXPECT_EQ(read_file(icon), picture + "changed");

  // The autostart entry names it as well, and installs it too.
  fs::remove(icon);
  // The installed copy has just been removed, so its return can be due to this call alone.
  ASSERT_TRUE(os.autostart_enable());
  const std::string autostart = read_file(*dirs.config_home / "autostart" / "com.brenwick.qarn.desktop");
  EXPECT_NE(autostart.find("\nIcon=com.brenwick.qarn\n"), std::string::npos) << autostart;
  EXPECT_TRUE(fs::exists(icon));
}
#endif

// With no resources folder beside the program there is nothing to install, and that counts as
// success. icon_file still gives the path where an icon would go.
TEST_F(XdgFixture, ABuildWithoutAnIconStillRegisters) {
  XdgIntegration os(dirs, root / "bare" / "qarn");
  ASSERT_TRUE(os.register_url_scheme());
  ASSERT_TRUE(os.autostart_enable());
  EXPECT_FALSE(fs::exists(*os.icon_file()));
  // Where the user's icon folder cannot be made, the entries still are, and the failure is told.
  write_file(root / "bare" / "resources" / "icons" / "qarn.png", "png");
  // A plain file under this name makes it impossible to create the theme's folders below it, even
  // though the bundled icon now exists.
  write_file(*dirs.data_home / "icons", "a file where the folder should be");
  auto s = os.register_url_scheme();
  EXPECT_FALSE(s);
  EXPECT_TRUE(fs::exists(*dirs.data_home / "applications" / "com.brenwick.qarn.desktop"));
}

struct LegacyCase {
  const char* what;
  bool autostart_file;  // the earlier name's autostart entry is a file
  bool autostart_dir;   // it is a folder instead
  bool menu_entry;
  // The answer expected of legacy_autostart_present. It follows autostart_file in all four cases:
  // a menu entry alone does not count, nor does a folder in the entry's place.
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
    // Cases that are not present skip the removal below and leave their files behind, so each
    // round clears both paths first. remove_all also copes with a folder.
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
  // With neither folder known, the questions answer no, while calls that need the configuration
  // folder return an error that says why.
  XdgIntegration nowhere(XdgDirs{}, "/opt/qarn/qarn");
  EXPECT_FALSE(nowhere.legacy_autostart_present("Velmo Qarn"));
  EXPECT_FALSE(nowhere.autostart_available());
  EXPECT_EQ(nowhere.autostart_enable().error().text, "autostart: the user's configuration folder cannot be resolved");
  EXPECT_EQ(nowhere.autostart_is_enabled().error().text, "autostart: the user's configuration folder cannot be resolved");
}

TEST_F(XdgFixture, EntriesFollowTheEnvironmentAndThisExecutable) {
  ::setenv("XDG_CONFIG_HOME", dirs.config_home->c_str(), 1);
  ::setenv("XDG_DATA_HOME", dirs.data_home->c_str(), 1);
  // The folders must be read during this call, as the variables are gone before the entry is
  // written. They are unset ahead of the first ASSERT, since its early return would leave them set
  // for later tests in the same process.
  auto os = XdgIntegration::from_env();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(os.autostart_enable());
  const std::string text = read_file(*dirs.config_home / "autostart" / "com.brenwick.qarn.desktop");
  const auto exe = current_executable();
  ASSERT_TRUE(exe);
  // The running executable is the test program itself. Its path goes through desktop_exec_arg here
  // too, because the build folder may hold characters that need quoting.
  EXPECT_NE(text.find("Exec=" + desktop_exec_arg(exe->string()).value() + " --minimized\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qarn::platform::xdg
