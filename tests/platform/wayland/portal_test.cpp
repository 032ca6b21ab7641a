// The Wayland session's pieces: which session it is, and the portal
// requests for pictures and shortcuts against a stand-in for the desktop's
// portal (portal_double.py) on a private session bus of its own, speaking
// the documented methods and signals (this Debian's portal has no
// GlobalShortcuts).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/capture.hpp"
#include "platform/session.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "support/portal_double.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;
using testing::have_double;
using testing::PortalDouble;

#define NEED_DOUBLE() \
  if (!have_double()) GTEST_SKIP() << "needs dbus-daemon, python3-dbus and python3-gi (scripts/setup.sh --test)"

// A PNG whose pixel (x, y) has red x % 256, green y % 256, blue 9.
void write_png(const fs::path& file, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guint8* p = px + y * stride + x * 3;
      p[0] = static_cast<guint8>(x % 256);
      p[1] = static_cast<guint8>(y % 256);
      p[2] = 9;
    }
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

TEST(Session, AWaylandSessionIsToldFromAnX11One) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    SessionKind kind;
  } cases[] = {
      {"wayland-1", nullptr, SessionKind::Wayland}, {nullptr, "wayland", SessionKind::Wayland},
      {"wayland-0", "x11", SessionKind::Wayland},   {"", "x11", SessionKind::X11},
      {nullptr, nullptr, SessionKind::X11},         {"", "tty", SessionKind::X11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_kind(c.wayland_display, c.session_type), c.kind)
        << (c.wayland_display ? c.wayland_display : "unset") << " / " << (c.session_type ? c.session_type : "unset");
}

TEST(CutFromPicture, TheRectangleComesInTheScreensPixelsWhateverTheDesktopsScale) {
  // A picture at twice the screen's pixels: each screen pixel is the mean of four.
  CapturedImage twice{4, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      twice.rgba.insert(twice.rgba.end(), {std::uint8_t(x * 10), std::uint8_t(y * 100), 0, 0});
  auto half = cut_from_picture(twice, {100, 100, 2, 1}, {101, 100, 1, 1});
  ASSERT_TRUE(half) << half.error().text;
  EXPECT_EQ(half->width, 1u);
  EXPECT_EQ(half->rgba, (std::vector<std::uint8_t>{25, 50, 0, 255}));
  // At the screen's own pixels: an exact copy of the rectangle.
  CapturedImage same{3, 1, {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0}};
  auto one = cut_from_picture(same, {0, 0, 3, 1}, {1, 0, 2, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rgba, (std::vector<std::uint8_t>{2, 2, 2, 255, 3, 3, 3, 255}));
  for (ScreenRect outside : {ScreenRect{2, 0, 2, 1}, ScreenRect{-1, 0, 1, 1}, ScreenRect{0, 0, 0, 1}})
    EXPECT_EQ(cut_from_picture(same, {0, 0, 3, 1}, outside).error().text, "Area size is invalid");
}

TEST(PortalScreenshot, ThePictureIsReadFromTheAnsweredFileWhichIsThenGone) {
  NEED_DOUBLE();
  const fs::path dir = fs::temp_directory_path() / ("qarn-portal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path shot = dir / "out.png";
  write_png(shot, 64, 32);
  ::chmod(shot.c_str(), 0644);  // as the desktop's portal leaves it: readable by all
  PortalDouble portal({"--screenshot", shot.string()});
  ASSERT_FALSE(portal.address().empty());
  auto picture = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
  ASSERT_TRUE(picture) << picture.error().text;
  EXPECT_EQ(portal.line_starting("screenshot"), "screenshot interactive=0");
  EXPECT_EQ(picture->width, 64u);
  EXPECT_EQ(picture->height, 32u);
  const std::size_t at = (5u * 64 + 7) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.begin() + at, picture->rgba.begin() + at + 4),
            (std::vector<std::uint8_t>{7, 5, 9, 255}));
  EXPECT_FALSE(fs::exists(shot)) << "a picture of the screen never stays behind";

  // Nothing is read where the answer names a link (and the link stays).
  write_png(dir / "real.png", 8, 8);
  fs::create_symlink(dir / "real.png", shot);
  auto linked = wayland::portal_screenshot(portal.address().c_str(), 3000ms);
  EXPECT_FALSE(linked);
  EXPECT_TRUE(fs::is_symlink(shot));
  fs::remove_all(dir);
}

TEST(PortalScreenshot, AbsentRefusedOrSilentPortalsEachSayWhy) {
  NEED_DOUBLE();
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"none",
       "Screen capture on this Wayland desktop needs its screenshot portal (xdg-desktop-portal), which is not "
       "running"},
      {"refuse", "The desktop refused to take a picture of the screen"},
      {"silent", "The desktop's screenshot portal did not answer within 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PortalDouble portal({"--screenshot", c.mode});
    ASSERT_FALSE(portal.address().empty());
    auto picture = wayland::portal_screenshot(portal.address().c_str(), 1000ms);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text, c.error);
  }
}

TEST(PortalScreen, CapturesAreCutToTheRectangleOnTheX11Screen) {
  NEED_DOUBLE();
  // XWayland's screen: what the X11 side says about displays.
  struct Displays : ScreenService {
    Result<std::vector<ScreenDisplay>> list_displays() override {
      return std::vector<ScreenDisplay>{{"HEADLESS-1", 0, 0, 32, 16}};
    }
    Result<CapturedImage> capture_rect(const ScreenRect&) override { return fail("XGetImage: BadMatch"); }
    Result<ScreenRect> work_area() override { return fail("none"); }
    Result<std::optional<ScreenRect>> active_window_frame() override { return std::nullopt; }
    Result<ScreenPoint> pointer_position() override { return ScreenPoint{}; }
    void flush_compositor() override {}
  };
  const fs::path shot = fs::temp_directory_path() / ("qarn-portal-scaled-" + std::to_string(::getpid()) + ".png");
  write_png(shot, 64, 32);  // the desktop draws at scale 2
  PortalDouble portal({"--screenshot", shot.string()});
  wayland::PortalScreenService screen(std::make_unique<Displays>(), portal.address(), 3000ms);
  EXPECT_FALSE(screen.has_compositor()) << "overlays show their picture";
  EXPECT_TRUE(screen.cuts_from_overlay_picture());
  auto area = capture_display_area(screen, {"HEADLESS-1", 0, 0, 32, 16}, 4, 2, 3, 2);
  ASSERT_TRUE(area) << area.error().text;
  EXPECT_EQ(area->width, 3u);
  EXPECT_EQ(area->height, 2u);
  // Screen pixel (4, 2) is the mean of the picture's (8..9, 4..5).
  EXPECT_EQ(std::vector<std::uint8_t>(area->rgba.begin(), area->rgba.begin() + 4),
            (std::vector<std::uint8_t>{8, 4, 9, 255}));
  EXPECT_FALSE(fs::exists(shot));
}

struct Pressed {
  std::atomic<int> presses{0}, releases{0};
  std::atomic<std::uint32_t> id{0};
  HotkeyHandler handler() {
    return [this](const HotkeyEvent& ev) {
      id = ev.id;
      (ev.state == HotkeyState::Pressed ? presses : releases)++;
    };
  }
};

bool wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 250 && n.load() < want; ++i) std::this_thread::sleep_for(20ms);
  return n.load() >= want;
}

TEST(PortalShortcuts, EachIsBoundWithTheUsersCombinationAndItsNameAndActivationPressesIt) {
  NEED_DOUBLE();
  PortalDouble portal({"--shortcuts", "accept"});
  auto service = wayland::PortalShortcutService::create(portal.address().c_str(), 3000ms);
  ASSERT_TRUE(service) << service.error().text;
  Pressed summon, snipe;
  const std::uint32_t z = (kHotkeyModControl | kHotkeyModAlt) << 16 | 'Z';
  ASSERT_TRUE((*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt, 'Z', z, summon.handler(), "summon",
                                                "Summon Ghost"));
  std::string bound = portal.line_starting("bound");
  EXPECT_TRUE(bound.ends_with(" summon CTRL+ALT+z Summon Ghost")) << bound;
  ASSERT_TRUE((*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt | kHotkeyModShift, 'S', 2,
                                                snipe.handler(), "snipe", "Screen Snipe"));
  bound = portal.line_starting("bound");
  EXPECT_TRUE(bound.ends_with(" snipe CTRL+ALT+SHIFT+s Screen Snipe")) << bound;

  portal.say("activate summon");
  ASSERT_TRUE(wait_for(summon.presses, 1));
  EXPECT_EQ(summon.id.load(), z);
  portal.say("deactivate summon");
  ASSERT_TRUE(wait_for(summon.releases, 1));
  EXPECT_EQ(summon.presses.load(), 1);
  EXPECT_EQ(snipe.presses.load(), 0);

  // Unregistering closes the sessions: a later activation presses nothing.
  ASSERT_TRUE((*service)->unregister_all_hotkeys());
  EXPECT_FALSE(portal.line_starting("closed").empty());
  EXPECT_FALSE(portal.line_starting("closed").empty());
  portal.say("activate summon");
  EXPECT_EQ(portal.line_starting("unbound"), "unbound summon");
  EXPECT_EQ(summon.presses.load(), 1);
}

TEST(PortalShortcuts, ACombinationTheDesktopRefusesChangesOrLeavesUnsetIsRefused) {
  NEED_DOUBLE();
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"refuse",
       "The desktop refused Ctrl+Alt+Z. Choose another combination in Settings, or allow it in the "
       "desktop's shortcut settings."},
      {"change",
       "The desktop offered Ctrl+Shift+F instead of Ctrl+Alt+Z, so it is not used. Choose another "
       "combination in Settings, or free Ctrl+Alt+Z in the desktop's shortcut settings."},
      {"unset",
       "The desktop did not bind Ctrl+Alt+Z. Choose another combination in Settings, or set it in the "
       "desktop's shortcut settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PortalDouble portal({"--shortcuts", c.mode});
    auto service = wayland::PortalShortcutService::create(portal.address().c_str(), 3000ms);
    ASSERT_TRUE(service) << service.error().text;
    Pressed summon;
    auto s = (*service)->register_named_hotkey(kHotkeyModControl | kHotkeyModAlt, 'Z', 1, summon.handler(), "summon",
                                               "Summon Ghost");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
    EXPECT_FALSE(portal.line_starting("closed").empty()) << "nothing half-bound stays";
  }
}

TEST(PortalShortcuts, ABusWithoutThePortalOffersNoServiceAndTheX11GrabsSayTheirLimit) {
  NEED_DOUBLE();
  PortalDouble portal({"--screenshot", "refuse"});
  EXPECT_FALSE(wayland::PortalShortcutService::create(portal.address().c_str(), 1000ms));
  struct Grabs : HotkeyService {
    Status register_hotkey(std::uint32_t, std::uint8_t, std::uint32_t, HotkeyHandler) override { return {}; }
    Status unregister_all_hotkeys() override { return {}; }
  };
  wayland::X11OnlyHotkeys limited(std::make_unique<Grabs>());
  EXPECT_TRUE(limited.register_named_hotkey(
      kHotkeyModControl, 'Z', 1, [](const HotkeyEvent&) {}, "summon", "Summon"));
  EXPECT_EQ(limited.reach_limit(), std::string(wayland::kX11OnlyShortcutsText));
  EXPECT_EQ(Grabs{}.reach_limit(), std::nullopt);
}

TEST(PortalTrigger, CombinationsAreWrittenAsThePortalTakesThemAndReadBack) {
  EXPECT_EQ(wayland::portal_trigger(kHotkeyModControl | kHotkeyModAlt, 'Z'), "CTRL+ALT+z");
  EXPECT_EQ(wayland::portal_trigger(kHotkeyModSuper | kHotkeyModShift, 'S'), "SHIFT+LOGO+s");
  using C = wayland::Combination;
  EXPECT_EQ(wayland::read_trigger_description("Ctrl+Alt+Z"), (C{kHotkeyModControl | kHotkeyModAlt, 'Z'}));
  EXPECT_EQ(wayland::read_trigger_description("CTRL+ALT+z"), (C{kHotkeyModControl | kHotkeyModAlt, 'Z'}));
  EXPECT_EQ(wayland::read_trigger_description("Meta + s"), (C{kHotkeyModSuper, 'S'}));
  EXPECT_EQ(wayland::read_trigger_description("Ctrl+F1"), std::nullopt);
  EXPECT_EQ(wayland::read_trigger_description(""), std::nullopt);
}

}  // namespace
}  // namespace qarn
