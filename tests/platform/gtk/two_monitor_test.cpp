// The overlays with two monitors, on an X server of the test's own: Xorg
// with the dummy video driver, its 3840x1080 screen declared as two
// 1920x1080 monitors (RandR), the second right of the primary, or left of
// it with the primary at x 1920 and a window manager (openbox). The user
// works on the second monitor: each overlay opens there, a snipe of text
// there reads it, Whole Screen's boxes land on it, and the window in front
// is captured there while the pointer is on the primary one. Under the
// window manager, a window opened from the always-on-top main window comes
// up in front of it with the focus.
//
// GTK opens one display per process, so the desktop part runs in a process
// of its own: the test starts the server, then this program again on it.
#include "overlay_desktop.hpp"

#include <X11/Xatom.h>
#include <signal.h>
#undef Status

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>

#include "support/child_process.hpp"
#include "support/desktop_part.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"
#include "support/x_server.hpp"
#include "windows/window_commands.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Set in the desktop part's process: "right" or "left".
constexpr const char* kSideVariable = "QARN_TEST_SECOND_MONITOR";

struct Layout {
  const char* side;
  int primary_x, second_x;
  bool window_manager;
};
constexpr Layout kLayouts[] = {{"right", 0, 1920, false}, {"left", 1920, 0, true}};

const Layout& layout_of(std::string_view side) {
  for (const auto& l : kLayouts)
    if (side == l.side) return l;
  return kLayouts[0];
}

// An Xorg server with the dummy driver, ended with the test.
class XorgDummy {
 public:
  XorgDummy(const Layout& layout, const fs::path& dir)
      : log_(dir / "xorg.log"),
        server_({"Xorg", "-noreset", "-nolisten", "tcp", "-config",
                 (fs::path(QARN_SOURCE_DIR) / "tests/fixtures/xorg-dummy.conf").string(), "-logfile", log_.string()}) {
    if (server_.name().empty()) return;
    name_ = server_.name();
    // One output spans the whole screen, so the pointer reaches every pixel
    // of both monitors (it is kept inside the outputs' area), as on a desk
    // with two screens. The monitor without an output stands for the second.
    const std::string x = "DISPLAY=" + name_ + " xrandr ";
    const std::string primary = fmt::format("PRIMARY 1920/508x1080/286+{}+0 DUMMY0", layout.primary_x);
    const std::string second = fmt::format("SECOND 1920/508x1080/286+{}+0 none", layout.second_x);
    ok_ = sh(x + "--fb 3840x1080 --output DUMMY0 --mode 3840x1080 --pos 0x0 --primary") == 0 &&
          sh(x + "--setmonitor " + (layout.second_x == 0 ? second : primary)) == 0 &&
          sh(x + "--setmonitor " + (layout.second_x == 0 ? primary : second)) == 0;
    if (ok_ && layout.window_manager) ok_ = start_window_manager();
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string log_tail() const {
    const std::string all = read_file(log_);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  bool start_window_manager() {
    if (sh("command -v openbox >/dev/null") != 0) return false;
    wm_.emplace(std::vector<std::string>{"openbox"}, ChildOptions{.environment = {{"DISPLAY", name_}},
                                                                  .ends_with_test = true,
                                                                  .end_signal = SIGTERM,
                                                                  .grace = std::chrono::milliseconds(0)});
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                              &data) == Success &&
           n == 1;
      if (data) XFree(data);
      if (!up) usleep(50'000);
    }
    XCloseDisplay(d);
    return up;
  }

  fs::path log_;
  XServer server_;
  std::string name_;
  std::optional<ChildProcess> wm_;
  bool ok_ = false;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << "second monitor " << l.side; }

class TwoMonitors : public ::testing::TestWithParam<Layout> {};

TEST_P(TwoMonitors, OverlaysFollowTheUserToTheSecondMonitor) {
  if (is_desktop_part(kSideVariable)) GTEST_SKIP() << "already the desktop part";
  if (sh("command -v Xorg >/dev/null && command -v xrandr >/dev/null") != 0)
    GTEST_SKIP() << "needs Xorg and xrandr (xserver-xorg-core, x11-xserver-utils: scripts/setup.sh --test)";
  const ScratchDir dir("xorg");
  {
    XorgDummy server(GetParam(), dir.path());
    if (server.name().empty())
      GTEST_SKIP() << "Xorg with the dummy video driver (xserver-xorg-video-dummy) could not start here:\n"
                   << server.log_tail();
    ASSERT_TRUE(server.ok()) << "the two monitors could not be set up on " << server.name();
    EXPECT_TRUE(run_desktop_part("TwoMonitorDesktop*.*", {{"DISPLAY", server.name()}, {kSideVariable, GetParam().side}}))
        << "the desktop part failed (its output is above)";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwoMonitors, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& p) {
                           return std::string(p.param.side) == "right" ? "SecondRightOfThePrimary"
                                                                       : "SecondLeftUnderAWindowManager";
                         });

// The title of the window the user sees at (x, y): the topmost window there,
// followed down through the window manager's frame to its client.
std::string title_at(Display* d, int x, int y) {
  const ::Window root = DefaultRootWindow(d);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  ::Window w = root;
  for (int depth = 0; depth < 8; ++depth) {
    int cx = 0, cy = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child) || !child) return "";
    w = child;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, wm_state, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    if (type == None) continue;
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }
  return "";
}

class TwoMonitorDesktop : public OverlayDesktopTest<> {
 protected:
  void SetUp() override {
    const char* side = std::getenv(kSideVariable);
    if (!side) GTEST_SKIP() << "runs inside TwoMonitors.* on an X server of its own";
    layout_ = &layout_of(side);
    start_overlays(layout_->second_x + kTextX, kTextY);
  }

  // Whole Screen from the chooser opened with the pointer at (x, y); the
  // overlay's origin once the box is drawn, and the box on the screen.
  void whole_screen(int x, int y, platform::PhysicalPosition& origin, PageBox& box) {
    xdo(fmt::format("mousemove {} {}", x, y));
    ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
    const int on = x >= 1920 ? 1920 : 0;
    EXPECT_EQ(origin_of("screen-translate"), (platform::PhysicalPosition{on, 0})) << "the chooser opened elsewhere";
    backend_shim("screen-translate");
    run("screen-translate", "document.querySelector('[data-choose=\"whole\"]').click(); 1");
    ASSERT_TRUE(until("screen-translate",
                      "document.querySelector('[data-box]') && "
                      "document.querySelector('[data-box]').textContent === 'BONJOUR LE MONDE'",
                      90000))
        << run("screen-translate", "document.body.innerText");
    origin = origin_of("screen-translate");
    auto b = box_of("screen-translate", "[data-box]");
    ASSERT_TRUE(b);
    box = *b;
    box.x += origin.x;
    box.y += origin.y;
    xdo("key Escape");
    ASSERT_TRUE(gone("screen-translate"));
  }
  void expect_over_the_text(const PageBox& box) {
    const int tx = layout_->second_x + kTextX;
    EXPECT_GE(box.x, tx - 20);
    EXPECT_LE(box.x + box.w, tx + kTextW + 20);
    EXPECT_GE(box.y, kTextY - 20);
    EXPECT_LE(box.y + box.h, kTextY + kTextH + 20);
  }

  static constexpr int kTextX = 300, kTextY = 300;
  const Layout* layout_ = nullptr;
};

// As on a desk with two screens, the pointer goes everywhere on both.
TEST_F(TwoMonitorDesktop, ThePointerReachesEveryCornerOfBothMonitors) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (const auto& [x, y] : {std::pair{0, 0}, {1919, 1079}, {1920, 0}, {3839, 1079}}) {
    xdo(fmt::format("mousemove {} {}", x, y));
    ::Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, x) << "the pointer stopped short of " << x << "," << y;
    EXPECT_EQ(ry, y);
  }
  XCloseDisplay(d);
}

TEST_F(TwoMonitorDesktop, OverlaysOpenWhereThePointerIsAndReadThatMonitor) {
  const int second = layout_->second_x, primary = layout_->primary_x;
  // A snipe on the second monitor reads the text there, and main opens
  // with it on that monitor, in front there: moved from the primary, or
  // kept where it stood on the second.
  for (const int main_x : {primary + 200, second + 1200}) {
    SCOPED_TRACE(main_x);
    auto main = window("main");
    ASSERT_TRUE(main->set_position({main_x, 200}));
    ASSERT_TRUE(pump_until([&] { return main->outer_position().value_or(platform::PhysicalPosition{}).x == main_x; },
                           5000))
        << "main did not move to " << main_x;
    run("main", "document.querySelector('textarea').value = ''; 1");
    xdo(fmt::format("mousemove {} 100", second + 100));
    ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
    EXPECT_EQ(origin_of("sniper"), (platform::PhysicalPosition{second, 0})) << "the snipe overlay opened elsewhere";
    drag(second + kTextX - 10, kTextY - 10, second + kTextX + kTextW + 10, kTextY + kTextH + 10);
    ASSERT_TRUE(gone("sniper", 20000));
    ASSERT_TRUE(until("main", "/hello\\s*world/i.test(document.querySelector('textarea').value)", 60000))
        << run("main", "document.querySelector('textarea').value");
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }, 10000));
    pump_until([] { return false; }, 500);
    const auto at = main->outer_position().value();
    const auto size = main->outer_size().value();
    EXPECT_GE(at.x, second) << "main opened on the other monitor";
    EXPECT_LE(at.x + static_cast<int>(size.width), second + 1920) << "main opened on the other monitor";
    // Only a window manager marks the windows it manages.
    if (layout_->window_manager) {
      EXPECT_EQ(title_at(x_, at.x + static_cast<int>(size.width) / 2, at.y + static_cast<int>(size.height) / 2),
                "Qarn")
          << "main is not what the user sees where it opened";
    }
  }

  // Whole Screen translates the second monitor, over its text.
  platform::PhysicalPosition origin;
  PageBox box;
  ASSERT_NO_FATAL_FAILURE(whole_screen(second + 100, 900, origin, box));
  EXPECT_EQ(origin, (platform::PhysicalPosition{second, 0}));
  expect_over_the_text(box);

  if (!layout_->window_manager) {
    // The window in front is on the second monitor, the pointer on the
    // primary one: the window is captured where it is, and the overlay
    // comes back over it.
    long active = static_cast<long>(text_->id());
    XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
    XSync(x_, False);
    ASSERT_NO_FATAL_FAILURE(whole_screen(primary + 100, 900, origin, box));
    EXPECT_EQ(origin, (platform::PhysicalPosition{second, 0})) << "the overlay did not come back over the window";
    expect_over_the_text(box);
    XDeleteProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False));
    XSync(x_, False);
    return;
  }

  // Under a window manager, windows opened from main come up in front of it
  // (main stays above the others) and take the focus.
  struct Opening {
    const char* label;
    const char* title;
    std::function<void()> open;
  } openings[] = {
      {"settings", "Qarn Settings", [&] { ASSERT_TRUE(commands::open_settings_window(app())); }},
      {"history", "Qarn History", [&] { ASSERT_TRUE(commands::open_history_window(app())); }},
      {"updater", "Qarn Update", [&] { ASSERT_TRUE(commands::open_updater(app())); }},
  };
  for (const auto& o : openings) {
    SCOPED_TRACE(o.label);
    auto main = window("main");
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(pump_until([&] { return main->is_focused().value_or(false); }, 10000)) << "main has no focus";
    o.open();
    auto w = window(o.label);
    ASSERT_TRUE(w);
    ASSERT_TRUE(pump_until([&] { return w->is_focused().value_or(false); }, 10000)) << "it did not take the focus";
    pump_until([] { return false; }, 300);
    const auto at = w->outer_position().value();
    const auto size = w->outer_size().value();
    EXPECT_EQ(title_at(x_, at.x + static_cast<int>(size.width) / 2, at.y + static_cast<int>(size.height) / 2), o.title)
        << "another window covers its middle";
    ASSERT_TRUE(w->destroy());
    ASSERT_TRUE(gone(o.label));
  }
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
