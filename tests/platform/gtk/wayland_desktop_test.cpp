// The program on a Wayland desktop: sway headless with XWayland, pipewire
// and the desktop's portals (xdg-desktop-portal with its wlr back end) on a
// session bus of its own, foot as a Wayland window of known text beside an
// X11 one. Snipes of both read their text; the overlays show the frozen
// screen; a screen translation draws over them; with the portal gone or
// refusing, the program says so and Escape leaves; a Wayland window's
// selection survives a click into an X11 window; the shortcuts say that
// only X11 windows deliver them, or go through a GlobalShortcuts portal
// where the bus offers one (a stand-in: Debian 12's portal has none with
// its wlr back end).
//
// GNOME Shell headless with its portal: its question before the first
// picture answered both ways, and asked again. KWin with its portal: the
// shortcuts it leaves unbound work from X11 windows, and a picture it will
// not take without asking is asked for once more with its dialog; on two
// outputs the overlay opens on the pointer's, over a Wayland window too.
//
// sway refuses to run as root, so each desktop, its bus and the program
// under test run as an unprivileged user with a runtime folder of their
// own: the test starts the desktop, whose session runs this program again
// for the desktop part.
#include "overlay_desktop.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#undef Status

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "input/global_shortcut.hpp"
#include "input/shortcut.hpp"
#include "platform/session.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_selection.hpp"
#include "support/child_process.hpp"
#include "support/desktop_part.hpp"
#include "support/files.hpp"
#include "support/portal_double.hpp"
#include "support/scratch_dir.hpp"
#include "windows/window_commands.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Set in the desktop part's process.
constexpr const char* kPartVariable = "QARN_TEST_WAYLAND_PART";
constexpr uid_t kUser = 65534;  // nobody: sway will not run as root

bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null") == 0; }

// A desktop session of its own for the desktop part: a scratch folder
// (runtime, home, XDG folders, temporary files), owned by the unprivileged
// user when the test runs as root, and the environment the session starts
// with.
struct SessionPlace {
  std::unique_ptr<ScratchDir> dir;
  fs::path root;
  std::string user;  // the command prefix that becomes that user
  bool as_root = false;
};

SessionPlace session_place(const char* name) {
  SessionPlace s;
  s.dir = std::make_unique<ScratchDir>(name);
  s.root = s.dir->path();
  for (const char* sub : {"runtime", "home", "data", "config", "cache", "tmp"}) fs::create_directories(s.root / sub);
  s.as_root = ::geteuid() == 0;
  if (s.as_root) s.user = fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", kUser);
  return s;
}

// What the desktop part runs in the session: the keyring unlocked, this
// program for the tests of `filter`, its status written; `then` after it.
std::string part_command(const fs::path& root, const std::string& filter, const std::string& then) {
  return fmt::format(
      "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; export GNOME_KEYRING_CONTROL; "
      "{} --gtest_filter={} > {} 2>&1; echo $? > {}; {}",
      this_test_program().string(), filter, (root / "tmp" / "part.log").string(),
      (root / "tmp" / "status").string(), then);
}

// A session bus that lets the tests watch it, starting the services found in
// `services` (a folder) or, without one, the system's.
void write_session_bus(const fs::path& root, const std::optional<fs::path>& services) {
  std::ofstream bus(root / "bus.conf");
  bus << "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=" << (root / "tmp").string()
      << "</listen><auth>EXTERNAL</auth>"
      << (services ? "<servicedir>" + services->string() + "</servicedir>" : "<standard_session_servicedirs/>")
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// Runs `session` (a command that starts the desktop, whose session runs
// the desktop part) with a clean environment plus `env`, bounded; a failure
// there fails here, the part's output shown, or the session's log where
// the part never ran.
void run_session(SessionPlace& s, const std::string& env, const std::string& session, const fs::path& session_log) {
  if (s.as_root) {
    ASSERT_EQ(sh("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + s.root.string() + "'"),
              0);
    ::chmod(s.root.c_str(), 0755);
  }
  ::chmod((s.root / "runtime").c_str(), 0700);
  const std::string clean = fmt::format(
      "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME={0}/home XDG_RUNTIME_DIR={0}/runtime XDG_DATA_HOME={0}/data "
      "XDG_CONFIG_HOME={0}/config XDG_CACHE_HOME={0}/cache TMPDIR={0}/tmp LANG=C.UTF-8 "
      "ASAN_OPTIONS={1} '{2}' {3} XDG_SESSION_TYPE=wayland ",
      s.root.string(), std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "detect_leaks=0",
      // The leak checker's suppressions go along with its options.
      std::string("LSAN_OPTIONS=") + (std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : ""),
      // The test command keeps GTK's accessibility bridge unloaded (its
      // start-up strings stay allocated), as here.
      std::getenv("NO_AT_BRIDGE") ? "NO_AT_BRIDGE=1" : "");
  const std::string cmd = fmt::format("timeout 900 {}{}{} dbus-run-session --config-file='{}' -- {} > '{}' 2>&1",
                                      s.user, clean, env, (s.root / "bus.conf").string(), session,
                                      session_log.string());
  const int rc = sh(cmd);
  const fs::path status = s.root / "tmp" / "status";
  std::fprintf(stderr, "%s\n", read_file(s.root / "tmp" / "part.log").c_str());
  ASSERT_TRUE(fs::exists(status)) << "the desktop part never ran (session " << rc << "):\n" << read_file(session_log);
  EXPECT_EQ(read_file(status), "0\n") << "the desktop part failed (its output is above)";
}

// Runs the desktop tests of `filter` on a sway desktop of their own: `part`
// names which (the desktop part's fixture checks it), `outputs` the sway
// configuration's output lines.
void run_on_sway(const char* part, const std::string& filter, const std::string& outputs, int output_count,
                 const std::string& window_rules) {
  for (const char* p : {"sway", "Xwayland", "foot", "grim", "pipewire", "wl-copy", "setpriv", "dbus-run-session",
                        "gnome-keyring-daemon", "xdotool"})
    if (!have(p) && !fs::exists(std::string("/usr/bin/") + p))
      GTEST_SKIP() << "needs " << p
                   << " (sway, xwayland, grim, foot, pipewire, xdg-desktop-portal-wlr, wl-clipboard: scripts/setup.sh "
                      "--test)";
  for (const char* p : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"})
    if (!fs::exists(p)) GTEST_SKIP() << "needs " << p << " (scripts/setup.sh --test)";
  SessionPlace s = session_place("sway");
  const fs::path& root = s.root;
  // The session runs the desktop part once XWayland can be reached, then
  // ends itself.
  const std::string run_part = part_command(root, filter, "swaymsg exit");
  {
    std::ofstream config(root / "sway.conf");
    config << "xwayland enable\n"
           << outputs << "default_border pixel 2\n"
           << window_rules
           << "exec dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DISPLAY SWAYSOCK\n"
              "exec sh -c '"
           << std::regex_replace(run_part, std::regex("'"), "'\\''") << "'\n";
  }
  // The session bus starts what the portal asks for (its permission store,
  // its GTK back end), but never the portal or its wlr back end: those are
  // started by hand, so that a test can take them away for good.
  fs::create_directories(root / "services");
  for (const auto& e : fs::directory_iterator("/usr/share/dbus-1/services")) {
    const std::string name = e.path().filename().string();
    if (name != "org.freedesktop.portal.Desktop.service" && name != "org.freedesktop.impl.portal.desktop.wlr.service")
      fs::copy_file(e.path(), root / "services" / name);
  }
  write_session_bus(root, root / "services");
  run_session(s,
              fmt::format("{}={} WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "
                          "WLR_HEADLESS_OUTPUTS={} XDG_CURRENT_DESKTOP=sway",
                          kPartVariable, part, output_count),
              fmt::format("sway -c '{}'", (root / "sway.conf").string()), root / "tmp" / "sway.log");
}

// GNOME Shell headless, with XWayland and the desktop's portals as its
// session bus starts them. The shell wants a system bus (for the login
// and account services it does without): a bus of its own stands in.
// XWayland's display and its key file are read once the shell names them.
// `part` names the desktop part, `monitors` the shell's virtual monitors.
void run_on_gnome(const std::string& filter, const std::string& part = "gnome",
                  const std::string& monitors = "--virtual-monitor 1920x1080") {
  for (const char* p : {"gnome-shell", "Xwayland", "setpriv", "dbus-run-session", "dbus-daemon", "gnome-keyring-daemon",
                        "xdotool", "dbus-update-activation-environment"})
    if (!have(p) && !fs::exists(std::string("/usr/bin/") + p))
      GTEST_SKIP() << "needs " << p << " (gnome-shell, xdg-desktop-portal-gnome: scripts/setup.sh --test)";
  for (const char* p : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"})
    if (!fs::exists(p)) GTEST_SKIP() << "needs " << p << " (scripts/setup.sh --test)";
  SessionPlace s = session_place("gnome");
  const fs::path& root = s.root;
  write_session_bus(root, std::nullopt);
  {
    std::ofstream bus(root / "system.conf");
    bus << "<busconfig><type>system</type><keep_umask/><listen>unix:path=" << (root / "tmp" / "system_bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  {
    const std::string t = (root / "tmp").string(), run = (root / "runtime").string();
    std::ofstream script(root / "session.sh");
    script << "#!/bin/sh\n"
           << "dbus-daemon --nofork --nopidfile --config-file='" << (root / "system.conf").string() << "' &\n"
           << "system=$!\n"
           << "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" << t << "/system_bus\n"
           << "i=0; while [ ! -S " << t << "/system_bus ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
           // On a loaded machine the shell has frozen at its start (a child
           // it forked hung before running anything, and XWayland took no
           // client): a shell whose XWayland does not answer within 120 s
           // is started once more.
           << "try=0\n"
           << "while :; do\n"
           << "  gnome-shell --wayland --headless " << monitors << " > " << t << "/shell.log 2>&1 &\n"
           << "  shell=$!\n"
           << "  i=0; while [ $i -lt 1200 ]; do\n"
           << "    DISPLAY=$(sed -n 's/.*Using public X11 display \\(:[0-9]*\\).*/\\1/p' " << t << "/shell.log)\n"
           << "    XAUTHORITY=$(ls " << run << "/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)\n"
           << "    [ -n \"$DISPLAY\" ] && [ -n \"$XAUTHORITY\" ] && [ -S " << run << "/wayland-0 ] && break\n"
           << "    sleep 0.1; i=$((i+1))\n"
           << "  done\n"
           << "  export DISPLAY XAUTHORITY WAYLAND_DISPLAY=wayland-0\n"
           << "  [ -n \"$DISPLAY\" ] && timeout 120 xdotool getmouselocation > /dev/null 2>&1 && break\n"
           << "  try=$((try+1)); [ $try -ge 2 ] && break\n"
           << "  echo \"the shell did not come up; once more\" >&2\n"
           << "  pkill -9 -P $shell; kill -9 $shell; wait $shell\n"
           << "  mv " << t << "/shell.log " << t << "/shell-$try.log\n"
           << "  rm -f " << run << "/.mutter-Xwaylandauth.* " << run << "/wayland-0\n"
           << "done\n"
           << "dbus-update-activation-environment DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP\n"
           << part_command(root, filter, "true") << "\n"
           << "kill $shell; wait $shell; kill $system; wait $system\n";
  }
  run_session(s, fmt::format("{}={} XDG_CURRENT_DESKTOP=GNOME", kPartVariable, part),
              "sh '" + (root / "session.sh").string() + "'", root / "tmp" / "session.log");
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "the shell said:\n%s\n", read_file(root / "tmp" / "shell.log").c_str());
}

// KWin on `outputs` virtual outputs of 1920x1080 side by side, with
// XWayland, its session ended with the desktop part (`part` names which).
// The installed binary carries a file capability, which an unprivileged
// process without it may not run here ("Operation not permitted"): a copy
// without it runs.
void run_on_kwin(const char* part, const std::string& filter, int outputs = 1) {
  for (const char* p : {"kwin_wayland", "Xwayland", "setpriv", "dbus-run-session", "gnome-keyring-daemon", "xdotool",
                        "dbus-monitor", "dbus-update-activation-environment"})
    if (!have(p) && !fs::exists(std::string("/usr/bin/") + p))
      GTEST_SKIP() << "needs " << p << " (kwin-wayland, xdg-desktop-portal-kde: scripts/setup.sh --test)";
  for (const char* p : {"/usr/libexec/xdg-desktop-portal",
                        "/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service"})
    if (!fs::exists(p)) GTEST_SKIP() << "needs " << p << " (scripts/setup.sh --test)";
  SessionPlace s = session_place("kwin");
  const fs::path& root = s.root;
  write_session_bus(root, std::nullopt);
  // KWin gives its fake input only to the programs a desktop file allows.
  fs::create_directories(root / "data" / "applications");
  auto allow_fake_input = [&](const std::string& name, const std::string& program) {
    std::ofstream entry(root / "data" / "applications" / (name + ".desktop"));
    entry << "[Desktop Entry]\nType=Application\nName=" << name << "\nNoDisplay=true\nExec=" << program
          << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
  };
#ifdef QARN_TEST_VKBD
  allow_fake_input("qarn-test-vkbd", QARN_TEST_VKBD);
#endif
#ifdef QARN_TEST_VPTR
  allow_fake_input("qarn-test-vptr", QARN_TEST_VPTR);
#endif
  fs::create_directories(root / "bin");
  const std::string kwin = (have("kwin_wayland") ? std::string() : "/usr/bin/") + "kwin_wayland";
  ASSERT_EQ(sh("cp \"$(command -v " + kwin + ")\" '" + (root / "bin").string() + "/'"), 0);
  {
    std::ofstream script(root / "part.sh");
    script << "#!/bin/sh\n"
           << "dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP\n"
           << part_command(root, filter, "true") << "\n";
  }
  ::chmod((root / "part.sh").c_str(), 0755);
  run_session(s, fmt::format("{}={} XDG_CURRENT_DESKTOP=KDE", kPartVariable, part),
              fmt::format("'{}' --virtual --xwayland --output-count {} --width 1920 --height 1080 "
                          "--exit-with-session '{}'",
                          (root / "bin" / "kwin_wayland").string(), outputs, (root / "part.sh").string()),
              root / "tmp" / "kwin.log");
}

TEST(WaylandSession, TheProgramWorksOnASwayDesktop) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  // The program's windows float, as on a desktop that stacks them; foot
  // is the tiled window under them.
  run_on_sway("floating", "WaylandDesktop.*", "output HEADLESS-1 resolution 1920x1080\n", 1,
              "for_window [shell=\"xwayland\"] floating enable\n");
}

// sway's own default: every window tiles that does not say it is a dialog.
// A second output at scale 2 right of the first.
TEST(WaylandSession, OnATilingSwayWithAScaledOutputOurWindowsFloatAsDialogs) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  run_on_sway("tiling", "WaylandTiling.*",
              "output HEADLESS-1 resolution 1920x1080 position 0 0\n"
              "output HEADLESS-2 resolution 3840x2160 scale 2 position 1920 0\n",
              2, "");
}

// GNOME Shell asks the user before its first picture of the screen and
// keeps the answer.
TEST(WaylandSession, OnGnomeTheScreenshotQuestionIsWaitedForAndItsAnswerKept) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  run_on_gnome("GnomeDesktop.*");
}

// GNOME Shell with two outputs side by side, which tells no program where
// the pointer is over a Wayland window.
TEST(WaylandSession, OnGnomeWithTwoOutputsTheOverlayCoversBothOverAWaylandWindow) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  run_on_gnome("GnomeTwoOutputs.*", "gnome-two", "--virtual-monitor 1920x1080 --virtual-monitor 1920x1080");
}

// KWin with its portal: shortcuts it leaves unbound, pictures it refuses.
TEST(WaylandSession, OnKWinUnboundShortcutsWorkFromX11AndARefusedPictureIsAskedForOnce) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  run_on_kwin("kwin", "KWinDesktop.*");
}

// KWin with two outputs: the overlay opens on the one the user works on.
TEST(WaylandSession, OnKWinWithTwoOutputsTheOverlayOpensWhereThePointerIs) {
  if (is_desktop_part(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  run_on_kwin("kwin-two", "KWinTwoOutputs.*", 2);
}

// A program the desktop part runs beside it, ended with it.
std::unique_ptr<ChildProcess> beside(std::vector<std::string> args) {
  using Stream = ChildOptions::Stream;
  return std::make_unique<ChildProcess>(
      std::move(args), ChildOptions{.output = Stream::Discard, .errors = Stream::Discard, .end_signal = SIGTERM,
                                    .grace = std::chrono::milliseconds(0)});
}

// XWayland's screen through the portals, and the X11 grabs with their
// limit, as the program makes them on a Wayland session without a
// GlobalShortcuts portal.
void wayland_services(platform::Platform& p) {
  static std::unique_ptr<platform::HotkeyService> hotkeys;
  static std::unique_ptr<platform::ScreenService> screen;
  static std::unique_ptr<platform::x11::X11SelectionReader> selection;
  if (!hotkeys)
    if (auto h = platform::x11::X11HotkeyService::create())
      hotkeys = std::make_unique<platform::wayland::X11OnlyHotkeys>(std::move(*h));
  if (!screen)
    if (auto s = platform::x11::X11ScreenService::create())
      screen = std::make_unique<platform::wayland::PortalScreenService>(std::move(*s));
  if (!selection)
    if (auto s = platform::x11::X11SelectionReader::create(nullptr, true)) selection = std::move(*s);
  p.hotkeys = hotkeys.get();
  p.screen = screen.get();
  p.selection = selection.get();
  p.session = platform::session_kind_from_env();
}

bool name_owned(const char* name) {
  auto bus = platform::wayland::open_portal_bus();
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

bool portal_up(const char* interface) {
  auto bus = platform::wayland::open_portal_bus();
  return bus && platform::wayland::portal_offers(bus->get(), interface);
}

// The program on a desktop session of its own: what its tests do there.
class SessionDesktop : public OverlayDesktopTest<> {
 protected:
  // Escape typed once the overlay has the keyboard (the desktop gives it a
  // moment after the overlay shows), and the overlay gone.
  void escape(const std::string& label) {
    EXPECT_TRUE(until(label, "document.hasFocus()"));
    pump_until([] { return false; }, 300);
    xdo("key Escape");
    EXPECT_TRUE(gone(label)) << label << " is still up after Escape";
  }
  // What main's text shows once a snipe came back.
  std::string snipe(int x0, int y0, int x1, int y1) {
    run("main", "document.querySelector('textarea').value = ''; 1");
    // As main's snipe button does: main goes first.
    EXPECT_TRUE(commands::open_sniper(app(), window("main")));
    EXPECT_TRUE(until("sniper", view("sniper")));
    drag(x0, y0, x1, y1);
    EXPECT_TRUE(gone("sniper", 20000));
    until("main", "document.querySelector('textarea').value !== ''", 60000);
    return run("main", "document.querySelector('textarea').value");
  }

  static constexpr int kTextX = 500, kTextY = 500;
};

class WaylandDesktop : public SessionDesktop {
 protected:
  // Which of the sway desktops of WaylandSession.* runs this fixture's tests.
  virtual std::string part() const { return "floating"; }
  void SetUp() override {
    const char* running = std::getenv(kPartVariable);
    if (!running || running != part()) GTEST_SKIP() << "runs inside WaylandSession.* on a sway desktop of its own";
    ASSERT_NO_FATAL_FAILURE(start_portals());
    // Up once it answers a picture: its back end registers after it.
    ASSERT_TRUE(pump_until(
        [] {
          return portal_up("org.freedesktop.portal.Screenshot") && platform::wayland::portal_screenshot().has_value();
        },
        20000))
        << "the screenshot portal did not come up";
    // foot: white, black text, no cursor, the whole output under ours.
    foot_ = beside(
        {"foot", "-o", "colors.background=ffffff", "-o", "colors.foreground=000000", "-f",
                                 "DejaVu Sans Mono:size=40", "sh", "-c", "printf '\\033[?25lHello foot'; sleep 1000"});
    pump_until([] { return false; }, 1500);
    ASSERT_NO_FATAL_FAILURE(start_overlays(kTextX, kTextY, wayland_services));
  }
  void TearDown() override {
    OverlayDesktopTest<>::TearDown();
    foot_.reset();
    stop_portals();
  }
  // The portal finds its back ends as it starts: the wlr one comes first.
  // The wlr one needs pipewire up, and ends at once without it.
  void start_portals() {
    pipewire_ = beside({"pipewire"});
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(pump_until([&] { return fs::exists(fs::path(runtime) / "pipewire-0"); }, 10000))
        << "pipewire did not come up";
    bool up = false;
    for (int i = 0; i < 3 && !up; ++i) {
      wlr_ = beside({"/usr/libexec/xdg-desktop-portal-wlr"});
      up = pump_until([] { return name_owned("org.freedesktop.impl.portal.desktop.wlr"); }, 5000);
    }
    ASSERT_TRUE(up) << "the portal's wlr back end did not come up";
    portal_ = beside({"/usr/libexec/xdg-desktop-portal", "-r"});
  }
  void stop_portals() {
    portal_.reset();
    wlr_.reset();
    pipewire_.reset();
  }
  std::unique_ptr<ChildProcess> pipewire_, wlr_, portal_, foot_;
};

TEST_F(WaylandDesktop, SnipesReadWaylandAndX11WindowsOverTheFrozenScreen) {
  // The log says once which session this is.
  int said = 0;
  for (const auto& e : fs::directory_iterator(dir() / "data" / "logs")) {
    const std::string text = read_file(e.path());
    for (std::size_t at = 0; (at = text.find("Wayland session: ", at)) != std::string::npos; ++at) ++said;
  }
  EXPECT_EQ(said, 1);

  // The overlay's picture is the screen as the user left it: foot's white
  // page and the X11 window's, not the near-black plane behind an overlay.
  ASSERT_TRUE(commands::open_sniper(app()));
  ASSERT_TRUE(until("sniper", view("sniper")));
  const CapturedImage frozen = backdrop("sniper");
  ASSERT_EQ(frozen.width, 1920u) << "the overlay has no picture";
  EXPECT_GT(brightness(frozen, 1400, 100, 300, 200), 200) << "foot's page is not in the picture";
  EXPECT_GT(brightness(frozen, kTextX + 10, kTextY + 10, kTextW - 20, 20), 200) << "the X11 window is not in it";
  escape("sniper");

  EXPECT_EQ(snipe(0, 0, 700, 130), q("Hello foot")) << "the Wayland window";
  EXPECT_EQ(snipe(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10), q("Hello world"))
      << "the X11 window";
  EXPECT_FALSE(fs::exists("/tmp/out.png")) << "the portal's picture stayed behind";

  // A screen translation draws its boxes over both, on the frozen screen,
  // asked for once the user has seen the last snipe's result in main.
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 10000)) << "main never showed the snipe";
  pump_until([] { return false; }, 500);
  ASSERT_TRUE(commands::open_screen_capture_choice(app()));
  ASSERT_TRUE(until("screen-translate", view("screen-translate")));
  backend_shim("screen-translate");
  run("screen-translate", "document.querySelector('[data-choose=\"whole\"]').click(); 1");
  ASSERT_TRUE(
      until("screen-translate",
            "document.querySelectorAll('[data-box]').length >= 2 && [...document.querySelectorAll('[data-box]')]"
            ".every(b => b.textContent === 'BONJOUR LE MONDE')",
            90000))
      << run("screen-translate", "document.body.innerText");
  EXPECT_GT(brightness(backdrop("screen-translate"), 1400, 100, 300, 200), 200);
  escape("screen-translate");

  // Debian's portal with its wlr back end has no GlobalShortcuts: each shortcut says why
  // it does not work everywhere.
  const Json status = shortcut_status(app());
  for (const char* role : {"summon", "snipe", "translateScreen"})
    EXPECT_EQ(status[role].value("error", ""), platform::wayland::kX11OnlyShortcutsText) << role;
}

// The first overlay after a start, when the web process is slowest to draw
// it: every frame the desktop composes of it shows the frozen picture
// (foot's white page there), never a black window waiting for its page.
TEST_F(WaylandDesktop, TheFirstOverlayAfterAStartShowsItsPictureFromItsFirstFrame) {
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, dark{0};
  // When each frame was taken (since the overlay was asked for) and how
  // bright it was: said when one is black.
  std::mutex mutex;
  std::string seen_frames;
  std::atomic<std::int64_t> asked_at{0};
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread watch([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path file = dir() / fmt::format("frame-{}.png", i % 2);
      const std::int64_t at = now_ms();
      if (sh(fmt::format("grim -g '1400,100 300x200' '{}'", file.string())) != 0) continue;
      auto frame = platform::fake::read_png_file(file);
      if (!frame) continue;
      ++frames;
      const double b = brightness(*frame, 0, 0, 300, 200);
      if (b < 60) ++dark;
      std::lock_guard lock(mutex);
      seen_frames += fmt::format(" {}ms:{:.0f}", asked_at ? at - asked_at : -1, b);
    }
  });
  ASSERT_TRUE(pump_until([&] { return frames.load() >= 2; }, 20000)) << "grim took no picture";
  const int before = frames.load();
  asked_at = now_ms();
  ASSERT_TRUE(commands::open_sniper(app()));
  const bool drawn = until("sniper", view("sniper"), 30000);
  // A few frames of the page itself too.
  const int seen = frames.load();
  // On a busy machine one picture can take longer than the whole opening,
  // so what counts is that frames from the ask on were seen at all.
  const bool more = pump_until([&] { return frames.load() >= seen + 3; }, 30000);
  stop = true;
  watch.join();
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(more) << "grim took " << frames.load() - seen << " pictures of the drawn sniper";
  EXPECT_GE(frames.load() - before, 3);
  EXPECT_EQ(dark.load(), 0) << "of " << frames.load() << " frames, " << dark.load()
                            << " were black (when, how bright:" << seen_frames << ")";
  escape("sniper");
}

TEST_F(WaylandDesktop, WithoutAPortalOrWithARefusingOneTheProgramSaysSoAndEscapeLeaves) {
  stop_portals();
  ASSERT_FALSE(commands::open_sniper(app()));
  EXPECT_FALSE(visible("sniper")) << "an overlay without a picture shows a blank screen";
  ASSERT_TRUE(until("main", "document.body.innerText.includes('OCR Error: ')", 20000))
      << run("main", "document.body.innerText");

  // A portal that refuses: the screen translation says so on its overlay.
  PortalDouble refusing({"--bus", "session", "--screenshot", "refuse", "--shortcuts", "accept"});
  ASSERT_FALSE(refusing.address().empty()) << "the stand-in could not take the portal's name";
  ASSERT_TRUE(commands::open_screen_capture_choice(app()));
  ASSERT_TRUE(until("screen-translate", view("screen-translate")));
  run("screen-translate", "document.querySelector('[data-choose=\"whole\"]').click(); 1");
  ASSERT_TRUE(until("screen-translate",
                    "document.body.innerText.includes('The desktop refused to take a picture of the screen')", 20000))
      << run("screen-translate", "document.body.innerText");
  escape("screen-translate");

  // Its GlobalShortcuts: the three are bound under their names, and an
  // activation runs what the hot key runs.
  auto portal = platform::wayland::PortalShortcutService::create();
  ASSERT_TRUE(portal) << portal.error().text;
  auto* before = app().platform().hotkeys;
  app().platform().hotkeys = portal->get();
  ASSERT_TRUE(reload_shortcuts(app()));
  EXPECT_TRUE(refusing.line_starting("bound").ends_with(" summon CTRL+ALT+z Summon Ghost"));
  EXPECT_TRUE(refusing.line_starting("bound").ends_with(" snipe CTRL+ALT+s Screen Snipe"));
  EXPECT_TRUE(refusing.line_starting("bound").ends_with(" translate-screen CTRL+ALT+t Translate Screen"));
  EXPECT_EQ(shortcut_status(app()), (Json{{"summon", nullptr}, {"snipe", nullptr}, {"translateScreen", nullptr}}));
  refusing.say("activate translate-screen");
  EXPECT_TRUE(pump_until([&] { return visible("screen-translate"); }, 10000)) << "the activation opened nothing";
  EXPECT_TRUE(until("screen-translate", view("screen-translate")));
  escape("screen-translate");
  (void)app().platform().hotkeys->unregister_all_hotkeys();
  app().platform().hotkeys = before;
}

// Keys typed on the desktop's keyboard: over foot the terminal takes them
// (the desktop offers no global shortcuts here), over an X11 window the
// shortcut works.
TEST_F(WaylandDesktop, ShortcutsTypedThroughTheCompositorWorkFromX11WindowsOnly) {
#ifndef QARN_TEST_VKBD
  GTEST_SKIP() << "needs the virtual keyboard (libwayland-dev, libxkbcommon-dev)";
#else
  LineChild keyboard({QARN_TEST_VKBD});
  auto typed = [&](const std::string& command) {
    keyboard.say(command);
    const std::string answer = keyboard.line();
    pump_until([] { return false; }, 200);
    return answer;
  };
  ASSERT_EQ(typed("type Shift_L"), "ok") << "the compositor took no virtual keyboard";
  ASSERT_EQ(sh("swaymsg '[app_id=\"foot\"] focus' >/dev/null"), 0);
  pump_until([] { return false; }, 300);
  ASSERT_EQ(typed("combo Control_L+Alt_L+t"), "ok");
  EXPECT_FALSE(pump_until([&] { return visible("screen-translate"); }, 2000)) << "a Wayland window's keys reached X11";

  // The user clicks main (sway gives no focus on an X11 window's own asking).
  ASSERT_TRUE(window("main")->show());
  pump_until([] { return false; }, 300);
  ASSERT_EQ(sh("swaymsg '[shell=\"xwayland\" title=\"^Qarn$\"] focus' >/dev/null"), 0);
  ASSERT_TRUE(until("main", "document.hasFocus()")) << "main has no focus";
  ASSERT_EQ(typed("combo Control_L+Alt_L+t"), "ok");
  ASSERT_TRUE(pump_until([&] { return visible("screen-translate"); }, 10000)) << "the shortcut did not work over X11";
  ASSERT_TRUE(until("screen-translate", view("screen-translate")));
  ASSERT_TRUE(until("screen-translate", "document.hasFocus()"));
  pump_until([] { return false; }, 300);
  ASSERT_EQ(typed("type Escape"), "ok");
  EXPECT_TRUE(gone("screen-translate")) << "Escape typed on the keyboard did not leave";
#endif
}

TEST_F(WaylandDesktop, AWaylandWindowsSelectionSurvivesAClickIntoAnX11Window) {
  auto* reader = app().platform().selection;
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(sh("wl-copy --primary 'selected in foot'"), 0);
  pump_until([] { return false; }, 500);
  // The click that focuses an X11 window to summon from it.
  xdo(fmt::format("mousemove {} {} click 1", kTextX + 20, kTextY + 20));
  auto text = reader->read_primary_selection(std::chrono::milliseconds(2000));
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->value_or("<none>"), "selected in foot");
  // An X11 window's selection follows the rule: a click after it clears it.
  ::Window own = XCreateSimpleWindow(x_, DefaultRootWindow(x_), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x_, XA_PRIMARY, own, CurrentTime);
  XSync(x_, False);
  xdo(fmt::format("mousemove {} {} click 1", kTextX + 30, kTextY + 20));
  auto cleared = reader->read_primary_selection(std::chrono::milliseconds(2000));
  ASSERT_TRUE(cleared) << cleared.error().text;
  EXPECT_EQ(cleared->value_or("<none>"), "");
  XDestroyWindow(x_, own);
  XSync(x_, False);
}

// The same desktop tiling, with a scale-2 output beside the first.
class WaylandTiling : public WaylandDesktop {
 protected:
  std::string part() const override { return "tiling"; }
  // sway's node of the X11 window titled `title`, as its tree says.
  std::optional<Json> sway_view(const std::string& title) {
    const fs::path tree_file = dir() / "tree.json";
    if (sh("swaymsg -t get_tree > '" + tree_file.string() + "'") != 0) return std::nullopt;
    const Json tree = Json::parse(read_file(tree_file), nullptr, false);
    std::optional<Json> found;
    std::function<void(const Json&)> walk = [&](const Json& n) {
      if (found || !n.is_object()) return;
      if (n.value("shell", "") == "xwayland" && n.value("name", "") == title) {
        found = n;
        return;
      }
      for (const char* k : {"nodes", "floating_nodes"})
        if (n.contains(k) && n[k].is_array())
          for (const auto& c : n[k]) walk(c);
    };
    walk(tree);
    return found;
  }
  // What the desktop shows of a rectangle of its layout.
  CapturedImage grim(int x, int y, int w, int h) {
    const fs::path file = dir() / "grim.png";
    if (sh(fmt::format("grim -g '{},{} {}x{}' '{}'", x, y, w, h, file.string())) != 0) return {};
    auto img = platform::fake::read_png_file(file);
    return img ? std::move(*img) : CapturedImage{};
  }
};

// A tiling window manager applies its rules at every map: main, shown
// three times, floats each time at its own size (a tile is the output's
// height, 1080, above main's largest) and shows what its page draws.
TEST_F(WaylandTiling, MainShownThreeTimesFloatsAtItsSizeAndShowsNewText) {
  CapturedImage last;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(window("main")->hide());
    ASSERT_TRUE(pump_until([&] { return !sway_view("Qarn"); }, 10000)) << "main is still mapped";
    ASSERT_TRUE(window("main")->show());
    std::optional<Json> node;
    ASSERT_TRUE(pump_until([&] { return (node = sway_view("Qarn")).has_value(); }, 10000)) << "main never mapped";
    EXPECT_EQ(node->value("type", ""), "floating_con") << node->dump();
    const Json& at = (*node)["rect"];
    const int x = at.value("x", 0), y = at.value("y", 0), w = at.value("width", 0), h = at.value("height", 0);
    EXPECT_LE(h, 1000 + 8) << "main was given a tile's height";
    EXPECT_GE(h, 450);
    EXPECT_LE(w, 1000 + 8);
    // Text of its own each time: a screenful of capitals, then none.
    run("main", std::string("document.querySelector('textarea').value = ") + q(round % 2 ? "" : std::string(600, 'M')) +
                    "; 1");
    CapturedImage now;
    const bool shown = pump_until(
        [&] {
          now = grim(x, y, w, h);
          return now.width > 0 && (last.width == 0 || now.width != last.width || now.height != last.height ||
                                   changed(now, last, 0, 0, w, h, 0, 0) > 0.02);
        },
        10000);
    EXPECT_TRUE(shown) << "main shows what it showed before its new text";
    last = std::move(now);
  }

  // Tiled all the same (the user's rule): main takes its tile's size,
  // beyond its own largest, and still draws what it is given.
  ASSERT_EQ(sh("swaymsg '[shell=\"xwayland\" title=\"^Qarn$\"] floating disable' >/dev/null"), 0);
  std::optional<Json> tiled;
  ASSERT_TRUE(pump_until(
      [&] {
        tiled = sway_view("Qarn");
        return tiled && tiled->value("type", "") == "con";
      },
      10000));
  pump_until([] { return false; }, 500);
  const Json& at = (*tiled)["rect"];
  const int x = at.value("x", 0), y = at.value("y", 0), w = at.value("width", 0), h = at.value("height", 0);
  EXPECT_GT(h, 1000) << "not the tile's size: " << tiled->dump();
  last = grim(x, y, w, h);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full);
    run("main", std::string("document.querySelector('textarea').value = ") + q(full ? std::string(600, 'W') : "") +
                    "; 1");
    CapturedImage now;
    EXPECT_TRUE(pump_until(
        [&] {
          now = grim(x, y, w, h);
          return now.width > 0 && now.width == last.width && now.height == last.height &&
                 changed(now, last, 0, 0, w, h, 0, 0) > 0.01;
        },
        10000))
        << "main in a tile keeps its old pixels";
    last = std::move(now);
  }
}

// Two outputs: over an X11 window the overlay opens where the pointer is;
// over a Wayland window, whose pointer XWayland does not see, on the output
// the compositor says has the focus, not where XWayland saw the pointer last.
TEST_F(WaylandTiling, TheOverlayOpensOnTheOutputTheUserWorksOn) {
#ifndef QARN_TEST_VPTR
  GTEST_SKIP() << "needs the virtual pointer (libwayland-dev)";
#else
  // The two outputs side by side make a layout of 3840x1080.
  LineChild mouse({QARN_TEST_VPTR, "3840", "1080"});
  ASSERT_EQ(sh("swaymsg '[app_id=\"foot\"] move container to output HEADLESS-2' >/dev/null"), 0);
  ASSERT_EQ(sh("swaymsg '[app_id=\"foot\"] focus' >/dev/null"), 0);
  auto* screen = app().platform().screen;
  // sway maps the overlay on the focused output whatever it asks for; its
  // picture must be of that output. Foot's page is white, the first
  // output's empty workspace dark around the X11 window.
  struct Case {
    const char* what;
    int x, y;
    bool seen;
    int overlay_x;
    platform::ScreenRect white;  // in the overlay's picture
  } cases[] = {
      {"over the X11 window on the first output", kTextX + 20, kTextY + 20, true, 0,
       {kTextX + 10, kTextY + 10, kTextW - 20, 20}},
      {"over foot on the second output", 1920 + 600, 540, false, 1920, {100, 800, 300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mouse.say(fmt::format("move {} {}", c.x, c.y));
    ASSERT_EQ(mouse.line(), "ok") << "the compositor took no virtual pointer";
    // XWayland hears of the pointer (or of its leaving) on its own time.
    EXPECT_TRUE(pump_until(
        [&] {
          auto seen = screen->pointer_over_window();
          return seen && seen->has_value() == c.seen;
        },
        10000))
        << "XWayland " << (c.seen ? "does not see" : "still sees") << " the pointer";
    ASSERT_TRUE(commands::open_sniper(app()));
    ASSERT_TRUE(until("sniper", view("sniper")));
    EXPECT_EQ(origin_of("sniper").x, c.overlay_x);
    EXPECT_GT(brightness(backdrop("sniper"), c.white.x, c.white.y, c.white.width, c.white.height), 200)
        << "the overlay shows another output's picture";
    escape("sniper");
  }
#endif
}

// The scale-2 output right of the first is 1920x1080 on the X11 screen and
// 3840x2160 in the desktop's picture: what is read of it keeps every pixel.
TEST_F(WaylandTiling, AScaledOutputIsReadAtItsFullResolution) {
  auto* screen = app().platform().screen;
  auto displays = screen->list_displays();
  ASSERT_TRUE(displays) << displays.error().text;
  ASSERT_EQ(displays->size(), 2u);
  const auto& scaled = (*displays)[1];
  EXPECT_EQ(std::pair(scaled.width, scaled.height), std::pair(1920u, 1080u)) << "X11's logical size";
  auto area = platform::capture_display_area(*screen, scaled, 100, 100, 300, 100);
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(std::pair(area->width, area->height), std::pair(600u, 200u));
  // The overlay's picture of it is fitted to the display it covers.
  ASSERT_TRUE(commands::open_sniper(app()));
  ASSERT_TRUE(until("sniper", view("sniper")));
  const CapturedImage shown = backdrop("sniper");
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(1920u, 1080u));
  escape("sniper");
}

// The program's own services on a Wayland session: the GlobalShortcuts
// portal where the bus offers it, with X11 grabs for what it leaves
// unbound, else the X11 grabs alone; pictures through the Screenshot portal.
void portal_services(platform::Platform& p) {
  static std::unique_ptr<platform::HotkeyService> hotkeys;
  if (!hotkeys) {
    auto x11 = platform::x11::X11HotkeyService::create();
    if (auto portal = platform::wayland::PortalShortcutService::create())
      hotkeys = std::make_unique<platform::wayland::PortalAndX11Hotkeys>(
          std::move(*portal), x11 ? std::unique_ptr<platform::HotkeyService>(std::move(*x11)) : nullptr);
    else if (x11)
      hotkeys = std::make_unique<platform::wayland::X11OnlyHotkeys>(std::move(*x11));
  }
  wayland_services(p);
  p.hotkeys = hotkeys.get();
}

// The request objects a portal back end (or the shell) holds open under
// its request folder: one per question or dialog it shows.
std::vector<std::string> open_requests(GDBusConnection* bus, const char* name) {
  std::vector<std::string> out;
  std::function<void(const std::string&, int)> walk = [&](const std::string& path, int depth) {
    GVariant* r = g_dbus_connection_call_sync(bus, name, path.c_str(), "org.freedesktop.DBus.Introspectable",
                                              "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (!r) return;
    const gchar* xml = nullptr;
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(r);
    if (!info) return;
    for (GDBusNodeInfo** n = info->nodes; n && *n; ++n) {
      const std::string child = path + "/" + (*n)->path;
      if (depth == 0)
        walk(child, 1);
      else
        out.push_back(child);
    }
    g_dbus_node_info_unref(info);
  };
  walk("/org/freedesktop/portal/desktop/request", 0);
  return out;
}

// The Screenshot requests the session bus carries, as the bus monitor
// shows them: "n" for one made without asking, "I" for one with the
// desktop's dialog.
class ScreenshotCalls {
 public:
  ScreenshotCalls()
      : monitor_({"dbus-monitor", "--session",
                  "type='method_call',interface='org.freedesktop.portal.Screenshot',member='Screenshot'"},
                 ChildOptions{.output = ChildOptions::Stream::Pipe, .errors = ChildOptions::Stream::Discard,
                              .end_signal = SIGTERM, .grace = std::chrono::milliseconds(0)}) {
    // Its first lines are its own name on the bus: it listens from then on.
    listening_ = monitor_.line(std::chrono::seconds(20)).starts_with("signal");
  }
  bool listening() const { return listening_; }
  // What it saw since the last call, once it has been quiet for a while.
  std::string seen() {
    std::string out;
    for (std::string l; !(l = monitor_.line(std::chrono::seconds(3))).empty();) {
      if (l.find("string \"interactive\"") != std::string::npos)
        next_ = true;
      else if (next_ && l.find("boolean") != std::string::npos) {
        out += l.find("true") != std::string::npos ? 'I' : 'n';
        next_ = false;
      }
    }
    return out;
  }

 private:
  ChildProcess monitor_;
  bool listening_ = false, next_ = false;
};

// Keys typed and the pointer moved through the shell's remote desktop, its
// own input path.
class ShellKeys {
 public:
  ShellKeys() {
    auto bus = platform::wayland::open_portal_bus();
    if (!bus) return;
    bus_ = g_object_ref(bus->get());
    GVariant* r = g_dbus_connection_call_sync(bus_, kName, "/org/gnome/Mutter/RemoteDesktop",
                                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return;
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    session_ = path;
    g_variant_unref(r);
    started_ = call("Start", nullptr);
  }
  ShellKeys(const ShellKeys&) = delete;
  ShellKeys& operator=(const ShellKeys&) = delete;
  ~ShellKeys() {
    if (started_) call("Stop", nullptr);
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return started_; }
  // Each key pressed and released in turn (X keysyms).
  bool type(const std::vector<std::uint32_t>& keysyms) {
    bool all = started_;
    for (std::uint32_t k : keysyms)
      for (const gboolean down : {gboolean{TRUE}, gboolean{FALSE}})
        all = call("NotifyKeyboardKeysym", g_variant_new("(ub)", k, down)) && all;
    return all;
  }
  // The pointer moved by (dx, dy), kept inside the outputs by the shell.
  bool move_pointer(double dx, double dy) { return started_ && call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy)); }

 private:
  static constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
  bool call(const char* method, GVariant* args) {
    if (!bus_ || session_.empty()) return false;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, kName, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  bool started_ = false;
};

constexpr std::uint32_t kKeyTab = 0xff09, kKeyReturn = 0xff0d, kKeyEscape = 0xff1b;

// The user at GNOME's question "Allow Applications to Take Screenshots?":
// answers it with `keys` (Escape denies; Tab, Return allows) each time it
// is asked, once it has read it for `think`, typed again while it stays
// up. With `close_dialogs` (where no picture may be taken, so the back end
// holds no request but a dialog) closes any screenshot dialog of the
// desktop's own, which would wait for a user who is not there.
class ShellUser {
 public:
  ShellUser(ShellKeys& keys, std::vector<std::uint32_t> answer, bool close_dialogs,
            std::chrono::milliseconds think = std::chrono::milliseconds(0))
      : thread_([this, &keys, answer = std::move(answer), close_dialogs, think] {
          auto bus = platform::wayland::open_portal_bus();
          if (!bus) return;
          bool up = false;
          auto asked_at = std::chrono::steady_clock::now(), typed_at = asked_at;
          while (!stop_) {
            const bool asking = !open_requests(bus->get(), "org.gnome.Shell.Portal").empty();
            const auto now = std::chrono::steady_clock::now();
            if (asking && !up) {
              ++questions_;
              asked_at = now;
              typed_at = now - std::chrono::seconds(10);
            }
            if (asking && now - asked_at >= think && now - typed_at > std::chrono::seconds(3)) {
              keys.type(answer);
              typed_at = now;
            }
            up = asking;
            if (close_dialogs)
              for (const auto& path : open_requests(bus->get(), "org.freedesktop.impl.portal.desktop.gnome")) {
                GVariant* r = g_dbus_connection_call_sync(
                    bus->get(), "org.freedesktop.impl.portal.desktop.gnome", path.c_str(),
                    "org.freedesktop.impl.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                if (r) g_variant_unref(r);
              }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ShellUser(const ShellUser&) = delete;
  ShellUser& operator=(const ShellUser&) = delete;
  ~ShellUser() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int questions() const { return questions_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// GNOME Shell headless, its portals started by the session bus. The shell
// starts in its overview, which hides the windows: it is left first.
class GnomeDesktop : public SessionDesktop {
 protected:
  // Which of the GNOME desktops of WaylandSession.* runs this fixture's tests.
  virtual std::string part() const { return "gnome"; }
  void SetUp() override {
    const char* running = std::getenv(kPartVariable);
    if (!running || running != part()) GTEST_SKIP() << "runs inside WaylandSession.* on a GNOME desktop of its own";
    // The shell shows its overview once it has started.
    pump_until([&] { return overview_active(); }, 20000);
    ASSERT_TRUE(leave_overview()) << "the shell stays in its overview";
    ASSERT_TRUE(pump_until([] { return portal_up("org.freedesktop.portal.Screenshot"); }, 30000))
        << "the screenshot portal did not come up";
    ASSERT_NO_FATAL_FAILURE(start_overlays(kTextX, kTextY, portal_services));
  }
  // What main says after a snipe that did not open.
  std::string main_text() { return run("main", "document.body.innerText"); }
  bool overview_active() { return overview_call(nullptr); }
  bool leave_overview() {
    return pump_until(
        [&] {
          if (!overview_active()) return true;
          overview_call(g_variant_new_boolean(FALSE));
          return false;
        },
        30000);
  }

 private:
  // Gets the shell's OverviewActive, or sets it to `set`.
  bool overview_call(GVariant* set) {
    auto bus = platform::wayland::open_portal_bus();
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus->get(), "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", set ? "Set" : "Get",
        set ? g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", set)
            : g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    bool active = false;
    if (r && !set) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      active = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    if (r) g_variant_unref(r);
    return active;
  }
};

// The first snipe asks; Deny is kept and said with the command that makes
// the desktop ask again; asked again, Allow is kept and the snipe reads.
TEST_F(GnomeDesktop, TheQuestionAnsweredBothWaysAndAskedAgain) {
  ShellKeys keys;
  ASSERT_TRUE(keys.ok()) << "the shell's remote desktop took no session";
  ScreenshotCalls calls;
  ASSERT_TRUE(calls.listening()) << "dbus-monitor did not start";
  // GNOME binds no global shortcuts for us (where KDE's portal back end is
  // installed beside, the portal offers them and refuses every session):
  // each is grabbed on X11 and says so.
  const Json status = shortcut_status(app());
  for (const char* role : {"summon", "snipe", "translateScreen"})
    EXPECT_THAT(status[role].is_object() ? status[role].value("error", "") : "",
                ::testing::HasSubstr("only while an X11 window has the focus"))
        << role << ": " << status.dump();
  const std::string refusal = platform::wayland::kRememberedRefusalText;
  const std::string ask_again = refusal.substr(refusal.find("run: ") + 5);
  {
    // Denied: no picture, no dialog of the desktop's on top of that answer.
    ShellUser user(keys, {kKeyEscape}, true);
    EXPECT_FALSE(commands::open_sniper(app(), window("main"))) << "a snipe opened though the user denied it";
    user.stop();
    EXPECT_EQ(user.questions(), 1) << "the desktop asked the user " << user.questions() << " times";
    EXPECT_TRUE(until("main", "document.body.innerText.includes(" + q(ask_again) + ")", 30000)) << main_text();
    EXPECT_THAT(calls.seen(), ::testing::MatchesRegex("n+")) << "n: without asking, I: with the dialog";
  }
  {
    // Denied before: said at once, nothing asked.
    ShellUser user(keys, {kKeyEscape}, true);
    run("main", "document.querySelector('textarea').value = ''; 1");
    EXPECT_FALSE(commands::open_sniper(app(), window("main")));
    user.stop();
    EXPECT_EQ(user.questions(), 0);
    EXPECT_THAT(calls.seen(), ::testing::MatchesRegex("n+")) << "the desktop's dialog over a remembered refusal";
  }
  // A snipe of the X11 window; its overlay shows the screen as the user
  // left it (the window's white page), not the desktop's question.
  auto snipe_window = [&] {
    run("main", "document.querySelector('textarea').value = ''; 1");
    EXPECT_TRUE(leave_overview());
    EXPECT_TRUE(commands::open_sniper(app(), window("main")));
    EXPECT_TRUE(until("sniper", view("sniper")));
    EXPECT_GT(brightness(backdrop("sniper"), kTextX + 10, kTextY + 10, kTextW - 20, 20), 200)
        << "the overlay does not show the window";
    drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
    EXPECT_TRUE(gone("sniper", 20000));
    until("main", "document.querySelector('textarea').value !== ''", 60000);
    return run("main", "document.querySelector('textarea').value");
  };
  // The command the text gives makes the desktop ask again.
  ASSERT_EQ(sh(ask_again + " >/dev/null"), 0) << ask_again;
  for (const int round : {0, 1}) {
    SCOPED_TRACE(round);
    // Allowed now, then allowed before: asked once, then never. The user
    // reads the question for longer than a portal that does not answer
    // at all is waited for.
    ShellUser user(keys, {kKeyTab, kKeyReturn}, false,
                   platform::wayland::kScreenshotLimit + std::chrono::milliseconds(2000));
    EXPECT_EQ(snipe_window(), q("Hello world"));
    user.stop();
    EXPECT_EQ(user.questions(), round == 0 ? 1 : 0);
    EXPECT_THAT(calls.seen(), ::testing::MatchesRegex("n+")) << "the desktop's dialog opened";
  }
  // The desktop writes its pictures into the home folder: none stays.
  for (const auto& e : fs::recursive_directory_iterator(std::getenv("HOME")))
    EXPECT_NE(e.path().extension(), ".png") << e.path() << " stayed behind";
}

// GNOME Shell with two outputs side by side, foot full screen on the first
// (where the shell opens it) under the pointer, an X11 window of known
// text on each: XWayland saw the pointer last over the first one's, and
// the shell says nowhere which output the user works on.
class GnomeTwoOutputs : public GnomeDesktop {
 protected:
  std::string part() const override { return "gnome-two"; }
  void SetUp() override {
    GnomeDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Once the shell is up.
    input_ = std::make_unique<ShellKeys>();
    ASSERT_TRUE(input_->ok()) << "the shell's remote desktop took no session";
    // The user allowed pictures of the screen before.
    ASSERT_EQ(sh("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
                 "/org/freedesktop/impl/portal/PermissionStore --method "
                 "org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' "
                 "\"['yes']\" >/dev/null"),
              0);
    second_ = std::make_unique<PictureWindow>(x_, kTextX2, kTextY, picture_);
    // The pointer off the X11 window, where foot opens.
    ASSERT_NO_FATAL_FAILURE(point_past_the_window());
    foot_ = beside({"foot", "--fullscreen", "-o", "colors.background=ffffff", "-o", "colors.foreground=000000", "-f",
                    "DejaVu Sans Mono:size=40", "sh", "-c", "printf '\\033[?25lHello foot'; sleep 1000"});
    // Up once the desktop shows it there.
    std::string shown;
    ASSERT_TRUE(pump_until(
        [&] {
          auto shot = platform::wayland::portal_screenshot();
          if (!shot) return (shown = shot.error().text), false;
          shown = fmt::format("{}x{}, first output {:.0f}, second {:.0f}", shot->width, shot->height,
                              brightness(*shot, 1400, 300, 300, 200), brightness(*shot, 1920 + 1400, 300, 300, 200));
          return shot->width == 3840 && brightness(*shot, 1400, 300, 300, 200) > 200;
        },
        30000))
        << "foot did not come up on the first output: " << shown;
    ASSERT_NO_FATAL_FAILURE(point_past_the_window());
  }
  // The pointer over the X11 window on the first output, where XWayland
  // sees it (so the moves land where they are meant to), then below it
  // (over foot, once it is up), where XWayland has lost it.
  void point_past_the_window() {
    // A move that would leave every output stops at the edge of the one
    // it starts on: so to the layout's top left in steps, each of which
    // ends on an output. The shell's pointer takes moves a moment after
    // the session started: moved again until XWayland sees it there.
    auto* screen = app().platform().screen;
    auto there = [&] {
      auto seen = screen->pointer_over_window();
      return seen && *seen && (*seen)->x == kTextX + 20 && (*seen)->y == kTextY + 20;
    };
    ASSERT_TRUE(pump_until(
        [&] {
          for (int i = 0; i < 16; ++i) input_->move_pointer(-400, -400);
          input_->move_pointer(kTextX + 20, kTextY + 20);
          return pump_until(there, 1000);
        },
        30000))
        << "XWayland does not see the pointer over the X11 window: " << pointer_said();
    ASSERT_TRUE(input_->move_pointer(kFootX - (kTextX + 20), kFootY - (kTextY + 20)));
    ASSERT_TRUE(pump_until(
        [&] {
          auto seen = screen->pointer_over_window();
          return seen && !seen->has_value();
        },
        10000))
        << "XWayland still sees the pointer: " << pointer_said();
  }
  void TearDown() override {
    second_.reset();
    GnomeDesktop::TearDown();
    foot_.reset();
    input_.reset();
  }
  // The place and size of the X11 window that shows `label`, as the X
  // server has it (where the window manager put it).
  std::optional<platform::ScreenRect> x_geometry(const std::string& label) {
    const auto id = platform::gtk::x11_window_for_tests(host(), label);
    if (!id) return std::nullopt;
    platform::x11::XErrorTrap trap(x_);
    XWindowAttributes a{};
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XGetWindowAttributes(x_, id, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 0, 0, &x, &y, &child) || trap.sync() != 0)
      return std::nullopt;
    return platform::ScreenRect{x, y, a.width, a.height};
  }
  // Where XWayland saw the pointer last, and whether over a window of its own.
  std::string pointer_said() {
    auto* screen = app().platform().screen;
    auto last = screen->pointer_position();
    auto over = screen->pointer_over_window();
    return fmt::format("last at {}, {}", last ? fmt::format("{},{}", last->x, last->y) : last.error().text,
                       over ? (*over ? "over a window" : "over none") : over.error().text);
  }
  static constexpr int kTextX2 = 1920 + kTextX, kFootX = 960, kFootY = 900;
  std::unique_ptr<ShellKeys> input_;
  std::unique_ptr<ChildProcess> foot_;
  std::unique_ptr<PictureWindow> second_;
};

// Over a Wayland window on the first output: the snipe's overlay covers
// both outputs with the frozen picture from its first frame on, its hint
// sits in the middle of the primary output (not on the join), and a drag
// on the second output reads the text there.
TEST_F(GnomeTwoOutputs, OverAWaylandWindowTheOverlayCoversBothOutputsAndReadsTheSecond) {
  auto* screen = app().platform().screen;
  auto displays = screen->list_displays();
  ASSERT_TRUE(displays) << displays.error().text;
  ASSERT_EQ(displays->size(), 2u);
  auto at = screen->working_point();
  ASSERT_TRUE(at) << at.error().text;
  EXPECT_FALSE(at->has_value()) << "the output the user works on is told here after all";

  // Every picture the desktop composes once the overlay is asked to show
  // shows the screen as the user left it: foot's white page on the first
  // output, the X11 window's on the second; never a black window. (The
  // shell takes one picture at a time: the program's own is taken first.)
  ASSERT_TRUE(commands::open_sniper(app()));
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::mutex mutex;
  std::string dark;
  std::thread watch([&] {
    while (!stop) {
      auto shot = platform::wayland::portal_screenshot();
      if (!shot || shot->width != 3840) continue;
      ++frames;
      const double foot = brightness(*shot, 1400, 300, 300, 200);
      const double window = brightness(*shot, kTextX2 + 10, kTextY + 10, kTextW - 20, 20);
      if (foot < 60 || window < 60) {
        std::lock_guard lock(mutex);
        dark += fmt::format(" foot {:.0f} window {:.0f};", foot, window);
      }
    }
  });
  const bool up = until("sniper", view("sniper"), 30000);
  std::optional<platform::ScreenRect> mapped;
  const bool both = pump_until(
      [&] {
        mapped = x_geometry("sniper");
        return mapped && mapped->width == 3840;
      },
      10000);
  const int seen = frames.load();
  pump_until([&] { return frames.load() >= seen + 2; }, 20000);
  stop = true;
  watch.join();
  ASSERT_TRUE(up);
  EXPECT_TRUE(both) << "the window manager put the overlay at "
                    << (mapped ? fmt::format("{},{} {}x{}", mapped->x, mapped->y, mapped->width, mapped->height)
                               : std::string("no place"));
  EXPECT_EQ(mapped.value_or(platform::ScreenRect{}), (platform::ScreenRect{0, 0, 3840, 1080}));
  EXPECT_GE(frames.load(), 2) << "the desktop took too few pictures";
  EXPECT_EQ(dark, "") << "black pictures of " << frames.load() << ":" << dark;

  const CapturedImage frozen = backdrop("sniper");
  ASSERT_EQ(std::pair(frozen.width, frozen.height), std::pair(3840u, 1080u)) << "the picture is not of both outputs";
  EXPECT_GT(brightness(frozen, 1400, 300, 300, 200), 200) << "foot is not in the picture";
  EXPECT_GT(brightness(frozen, kTextX2 + 10, kTextY + 10, kTextW - 20, 20), 200) << "the X11 window is not in it";
  // The hint, centred on the primary output.
  ASSERT_TRUE(until("sniper", "getComputedStyle(document.querySelector('[data-guide]')).visibility === 'visible'"));
  auto hint = box_of("sniper", "[data-guide]");
  ASSERT_TRUE(hint);
  EXPECT_NEAR(hint->x + hint->w / 2, 960, 2) << "the hint is not in the middle of the first output";

  // A drag over the X11 window's line on the second output.
  run("main", "document.querySelector('textarea').value = ''; 1");
  drag(kTextX2 - 10, kTextY - 10, kTextX2 + kTextW + 10, kTextY + kTextH + 10);
  EXPECT_TRUE(gone("sniper", 20000));
  until("main", "document.querySelector('textarea').value !== ''", 60000);
  EXPECT_EQ(run("main", "document.querySelector('textarea').value"), q("Hello world"));
  // Main comes up on the output of the snipe.
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 10000));
  EXPECT_GE(origin_of("main").x, 1920);

  // The zone chooser's controls, centred on the primary output too (the
  // drag above moved XWayland's pointer: the user goes back to foot).
  ASSERT_NO_FATAL_FAILURE(point_past_the_window());
  ASSERT_TRUE(commands::open_screen_capture_choice(app()));
  ASSERT_TRUE(until("screen-translate", view("screen-translate")));
  ASSERT_TRUE(until("screen-translate",
                    "getComputedStyle(document.querySelector('[data-choose=\"zone\"]')).visibility === 'visible'"));
  auto zone = box_of("screen-translate", "[data-choice] > div > div");
  ASSERT_TRUE(zone);
  EXPECT_NEAR(zone->x + zone->w / 2, 960, 2) << "the chooser is not in the middle of the first output";
  EXPECT_EQ(x_geometry("screen-translate").value_or(platform::ScreenRect{}), (platform::ScreenRect{0, 0, 3840, 1080}));
  escape("screen-translate");
}

// KWin with xdg-desktop-portal-kde, no Plasma session around it.
class KWinDesktop : public SessionDesktop {
 protected:
  void SetUp() override {
    const char* running = std::getenv(kPartVariable);
    if (!running || std::string(running) != "kwin")
      GTEST_SKIP() << "runs inside WaylandSession.* on a KWin desktop of its own";
    ASSERT_TRUE(pump_until([] { return portal_up("org.freedesktop.portal.Screenshot"); }, 30000))
        << "the screenshot portal did not come up";
    ASSERT_NO_FATAL_FAILURE(start_overlays(kTextX, kTextY, portal_services));
  }
};

TEST_F(KWinDesktop, UnboundShortcutsWorkFromX11WindowsAndARefusedPictureIsAskedForOnce) {
  // The portal offers GlobalShortcuts and binds none of the three: each
  // is grabbed on X11 and says so.
  ASSERT_TRUE(portal_up("org.freedesktop.portal.GlobalShortcuts")) << "KWin's portal offers no GlobalShortcuts";
  const Json status = shortcut_status(app());
  for (const char* role : {"summon", "snipe", "translateScreen"})
    EXPECT_THAT(status[role].is_object() ? status[role].value("error", "") : "", ::testing::HasSubstr("did not bind"))
        << role << ": " << status.dump();

  // Pressed with an X11 window in front, the snipe's shortcut reaches the
  // program, which asks the portal for the screen. This KWin will not take
  // a picture without asking: each refused request is asked for once more
  // with the desktop's dialog, which it cannot show either, and main says so.
  ScreenshotCalls calls;
  ASSERT_TRUE(calls.listening()) << "dbus-monitor did not start";
  ASSERT_TRUE(window("main")->show());
  xdo("search --name '^Qarn$' windowactivate --sync");
  ASSERT_TRUE(until("main", "document.hasFocus()")) << "main has no focus";
  run("main", "document.querySelector('textarea').value = ''; 1");
#ifdef QARN_TEST_VKBD
  // Typed on KWin's own input (its fake input device), which gives them
  // to the X11 window in front.
  LineChild keyboard({QARN_TEST_VKBD});
  keyboard.say("combo Control_L+Alt_L+s");
  ASSERT_EQ(keyboard.line(), "ok") << "KWin took no keys";
#else
  xdo("key ctrl+alt+s");
#endif
  EXPECT_TRUE(until("main", "document.body.innerText.includes('OCR Error: ')", 120000))
      << "the shortcut did not arrive, or its failure was not said: " << run("main", "document.body.innerText");
  EXPECT_THAT(run("main", "document.body.innerText"),
              ::testing::AnyOf(::testing::HasSubstr("The desktop refused to take a picture of the screen"),
                               ::testing::HasSubstr("The screenshot was cancelled on the desktop")));
  EXPECT_FALSE(visible("sniper")) << "an overlay without a picture";
  // The requests as the bus carried them: each one the desktop would not
  // take without asking, followed by one with its dialog.
  EXPECT_THAT(calls.seen(), ::testing::MatchesRegex("(nI)+")) << "n: without asking, I: with the dialog";
}

// The screen services of a Wayland session, their pictures from a
// stand-in portal at `address`.
std::string& stand_in_portal_address() {
  static std::string address;
  return address;
}
void stand_in_picture_services(platform::Platform& p) {
  wayland_services(p);
  static std::unique_ptr<platform::ScreenService> screen;
  if (!screen)
    if (auto s = platform::x11::X11ScreenService::create())
      screen = std::make_unique<platform::wayland::PortalScreenService>(std::move(*s), stand_in_portal_address());
  p.screen = screen.get();
}

// KWin on two outputs side by side. This KWin takes no picture without a
// Plasma session around it, so the pictures come from a stand-in portal
// on a bus of its own: the layout's left half dark, its right half white.
// Everything else is KWin's: its outputs, its pointer, its answer to which
// output is in use.
class KWinTwoOutputs : public SessionDesktop {
 protected:
  void SetUp() override {
    const char* running = std::getenv(kPartVariable);
    if (!running || std::string(running) != "kwin-two")
      GTEST_SKIP() << "runs inside WaylandSession.* on a KWin desktop of its own";
    if (!have_double()) GTEST_SKIP() << "needs python3-dbus, python3-gi and dbus-daemon";
    const fs::path picture = dir() / "layout.png";
    ASSERT_EQ(sh(fmt::format("/usr/bin/convert -size 1920x1080 xc:'#282828' -size 1920x1080 xc:'#f0f0f0' +append '{}'",
                             picture.string())),
              0);
    portal_ =
        std::make_unique<PortalDouble>(std::vector<std::string>{"--screenshot", picture.string(), "--fresh-copies"});
    ASSERT_FALSE(portal_->address().empty()) << "the stand-in portal did not start";
    stand_in_portal_address() = portal_->address();
    ASSERT_NO_FATAL_FAILURE(start_overlays(kTextX, kTextY, stand_in_picture_services));
  }
  void TearDown() override {
    OverlayDesktopTest<>::TearDown();
    foot_.reset();
    portal_.reset();
  }
  std::unique_ptr<PortalDouble> portal_;
  std::unique_ptr<ChildProcess> foot_;
};

// Over an X11 window the overlay opens where XWayland sees the pointer;
// over foot on the second output, where XWayland does not see it, on the
// output KWin says is in use, not where XWayland saw the pointer last.
TEST_F(KWinTwoOutputs, TheOverlayOpensOnTheOutputOfThePointer) {
#ifndef QARN_TEST_VPTR
  GTEST_SKIP() << "needs the virtual pointer (libwayland-dev)";
#else
  LineChild mouse({QARN_TEST_VPTR, "3840", "1080"});
  auto* screen = app().platform().screen;
  auto move = [&](int x, int y, bool seen) {
    mouse.say(fmt::format("move {} {}", x, y));
    ASSERT_EQ(mouse.line(), "ok") << "KWin took no fake pointer";
    // XWayland hears of the pointer (or of its leaving) on its own time.
    ASSERT_TRUE(pump_until(
        [&] {
          auto at = screen->pointer_over_window();
          return at && at->has_value() == seen;
        },
        30000))
        << "XWayland " << (seen ? "does not see" : "still sees") << " the pointer at " << x << "," << y;
  };
  // KWin puts a new window on the output under the pointer: foot covers
  // the second output.
  ASSERT_NO_FATAL_FAILURE(move(1920 + 600, 540, false));
  foot_ = beside({"foot", "--fullscreen", "sh", "-c", "sleep 1000"});
  struct Case {
    const char* what;
    int x, y;
    bool seen;
    int overlay_x;
    bool white;  // the picture's half the overlay shows
  } cases[] = {
      {"over the X11 window on the first output", kTextX + 20, kTextY + 20, true, 0, false},
      {"over foot on the second output", 1920 + 600, 540, false, 1920, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(move(c.x, c.y, c.seen));
    ASSERT_TRUE(commands::open_sniper(app()));
    ASSERT_TRUE(until("sniper", view("sniper")));
    EXPECT_EQ(origin_of("sniper").x, c.overlay_x) << "the overlay opened on another output";
    const CapturedImage shown = backdrop("sniper");
    EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(1920u, 1080u));
    const double light = brightness(shown, 100, 100, 1720, 880);
    if (c.white) EXPECT_GT(light, 200) << "the overlay shows another output's picture";
    else EXPECT_LT(light, 80) << "the overlay shows another output's picture";
    escape("sniper");
  }
#endif
}

}  // namespace
}  // namespace qarn

#endif
