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

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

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

// Runs the desktop tests of `filter` on a sway desktop of their own: `part`
// names which (the desktop part's fixture checks it), `outputs` the sway
// configuration's output lines. A failure there fails here, its output shown.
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
  const fs::path self = this_test_program();
  const fs::path status = root / "tmp" / "status", out = root / "tmp" / "part.log";
  // The session runs the desktop part once XWayland can be reached, then
  // ends itself.
  const std::string run_part = fmt::format(
      "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; export GNOME_KEYRING_CONTROL; "
      "{} --gtest_filter={} > {} 2>&1; echo $? > {}; swaymsg exit",
      self.string(), filter, out.string(), status.string());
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
      "ASAN_OPTIONS={1} '{5}' {2}={3} WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "
      "WLR_HEADLESS_OUTPUTS={4} XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland",
      root.string(), std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "detect_leaks=0", kPartVariable, part,
      output_count,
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

class WaylandDesktop : public OverlayDesktopTest<> {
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
  pump_until([&] { return frames.load() >= seen + 3; }, 10000);
  stop = true;
  watch.join();
  EXPECT_TRUE(drawn);
  EXPECT_GT(frames.load() - before, 3);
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

}  // namespace
}  // namespace qarn

#endif
