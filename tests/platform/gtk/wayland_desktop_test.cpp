// The program on a Wayland desktop: sway headless with XWayland, pipewire
// and the desktop's portals (xdg-desktop-portal with its wlr back end) on a
// session bus of its own, foot as a Wayland window of known text beside an
// X11 one. Snipes of both read their text; the overlays show the frozen
// screen; a screen translation draws over them; with the portal gone or
// refusing, the program says so and Escape leaves; a Wayland window's
// selection survives a click into an X11 window; the shortcuts say that
// only X11 windows deliver them, or go through a GlobalShortcuts portal
// where the bus offers one (a stand-in: Debian 12's portal has none).
//
// sway refuses to run as root, so the desktop, its bus and the program
// under test run as an unprivileged user with a runtime folder of their
// own: the test starts sway, whose session runs this program again for the
// desktop part.
#include "overlay_desktop.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#undef Status

#include <regex>

#include "input/global_shortcut.hpp"
#include "input/shortcut.hpp"
#include "platform/session.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_selection.hpp"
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

TEST(WaylandSession, TheProgramWorksOnASwayDesktop) {
  if (std::getenv(kPartVariable)) GTEST_SKIP() << "already the desktop part";
  for (const char* p : {"sway", "Xwayland", "foot", "grim", "pipewire", "wl-copy", "setpriv", "dbus-run-session",
                        "gnome-keyring-daemon", "xdotool"})
    if (!have(p) && !fs::exists(std::string("/usr/bin/") + p))
      GTEST_SKIP() << "needs " << p
                   << " (sway, xwayland, grim, foot, pipewire, xdg-desktop-portal-wlr, wl-clipboard: scripts/setup.sh "
                      "--test)";
  for (const char* p : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"})
    if (!fs::exists(p)) GTEST_SKIP() << "needs " << p << " (scripts/setup.sh --test)";
  const ScratchDir dir("sway");
  const fs::path root = dir.path();
  for (const char* sub : {"runtime", "home", "data", "config", "cache", "tmp"}) fs::create_directories(root / sub);
  const bool as_root = ::geteuid() == 0;
  std::string user;
  if (as_root) {
    ASSERT_EQ(sh("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + root.string() + "'"), 0);
    ::chmod(root.c_str(), 0755);
    user = fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", kUser);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path status = root / "tmp" / "status", out = root / "tmp" / "part.log";
  // The session runs the desktop part once XWayland can be reached, then
  // ends itself.
  const std::string part = fmt::format(
      "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; export GNOME_KEYRING_CONTROL; "
      "{} --gtest_filter=WaylandDesktop.* > {} 2>&1; echo $? > {}; swaymsg exit",
      self.string(), out.string(), status.string());
  {
    std::ofstream config(root / "sway.conf");
    config << "xwayland enable\n"
              "output HEADLESS-1 resolution 1920x1080\n"
              "default_border pixel 2\n"
              // The program's windows float, as on a desktop that stacks
              // them; foot is the tiled window under them.
              "for_window [shell=\"xwayland\"] floating enable\n"
              "exec dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DISPLAY SWAYSOCK\n"
              "exec sh -c '"
           << std::regex_replace(part, std::regex("'"), "'\\''") << "'\n";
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
  {
    std::ofstream bus(root / "bus.conf");
    bus << "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=" << (root / "tmp").string()
        << "</listen><auth>EXTERNAL</auth><servicedir>" << (root / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  if (as_root) {
    ASSERT_EQ(sh("chown -R " + std::to_string(kUser) + " '" + root.string() + "'"), 0);
  }
  const std::string env = fmt::format(
      "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME={0}/home XDG_RUNTIME_DIR={0}/runtime XDG_DATA_HOME={0}/data "
      "XDG_CONFIG_HOME={0}/config XDG_CACHE_HOME={0}/cache TMPDIR={0}/tmp LANG=C.UTF-8 "
      "ASAN_OPTIONS={1} '{3}' {2}=1 WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "
      "WLR_HEADLESS_OUTPUTS=1 XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland",
      root.string(), std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "detect_leaks=0", kPartVariable,
      // The leak checker's suppressions go along with its options.
      std::string("LSAN_OPTIONS=") + (std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : ""));
  const std::string cmd =
      fmt::format("timeout 900 {}{} dbus-run-session --config-file='{}' -- sway -c '{}' > '{}' 2>&1", user, env,
                  (root / "bus.conf").string(), (root / "sway.conf").string(), (root / "tmp" / "sway.log").string());
  const int rc = sh(cmd);
  const std::string log = read_file(out);
  std::fprintf(stderr, "%s\n", log.c_str());
  ASSERT_TRUE(fs::exists(status)) << "the desktop part never ran (sway " << rc << "):\n"
                                  << read_file(root / "tmp" / "sway.log");
  EXPECT_EQ(read_file(status), "0\n") << "the desktop part failed (its output is above)";
}

// A program the desktop part runs beside it, ended with it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // Made before the fork: the child of a threaded process only calls exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    ::close(null);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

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

class WaylandDesktop : public OverlayDesktopTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv(kPartVariable)) GTEST_SKIP() << "runs inside WaylandSession.* on a sway desktop of its own";
    ASSERT_NO_FATAL_FAILURE(start_portals());
    // Up once it answers a picture: its back end registers after it.
    ASSERT_TRUE(pump_until(
        [] {
          return portal_up("org.freedesktop.portal.Screenshot") && platform::wayland::portal_screenshot().has_value();
        },
        20000))
        << "the screenshot portal did not come up";
    // foot: white, black text, no cursor, the whole output under ours.
    foot_ = std::make_unique<Child>(
        std::vector<std::string>{"foot", "-o", "colors.background=ffffff", "-o", "colors.foreground=000000", "-f",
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
    pipewire_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"});
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(pump_until([&] { return fs::exists(fs::path(runtime) / "pipewire-0"); }, 10000))
        << "pipewire did not come up";
    bool up = false;
    for (int i = 0; i < 3 && !up; ++i) {
      wlr_ = std::make_unique<Child>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-wlr"});
      up = pump_until([] { return name_owned("org.freedesktop.impl.portal.desktop.wlr"); }, 5000);
    }
    ASSERT_TRUE(up) << "the portal's wlr back end did not come up";
    portal_ = std::make_unique<Child>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "-r"});
  }
  void stop_portals() {
    portal_.reset();
    wlr_.reset();
    pipewire_.reset();
  }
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
  std::unique_ptr<Child> pipewire_, wlr_, portal_, foot_;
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

  // On Debian's portal there is no GlobalShortcuts: each shortcut says why
  // it does not work everywhere.
  const Json status = shortcut_status(app());
  for (const char* role : {"summon", "snipe", "translateScreen"})
    EXPECT_EQ(status[role].value("error", ""), platform::wayland::kX11OnlyShortcutsText) << role;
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

}  // namespace
}  // namespace qarn

#endif
