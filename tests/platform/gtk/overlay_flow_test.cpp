// The two overlays on the real desktop with the real interface, the real
// core and recognition, and a loopback stand-in for the hosted backend: a
// window with known text is sniped with the mouse (xdotool) and its text
// reaches main translated; the same window is translated on screen, the
// translated box covers it and the rest of the screen is dimmed; Escape
// leaves each overlay at every stage. All of it with and without a
// compositing manager (xcompmgr): without one the overlay shows the screen
// as it was, not black, and none of our own windows in it.
#include "overlay_desktop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using namespace testing;

constexpr int kTextX = 300, kTextY = 300;
// A white window outside the zone that the screen translation reads.
constexpr int kAsideX = 1300, kAsideY = 700, kAsideW = 300, kAsideH = 150;

CapturedImage plain(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = r, img.rgba[i + 1] = g, img.rgba[i + 2] = b;
  return img;
}

// The share of a rectangle's pixels (inside the picture) that are not the
// colour, beyond what JPEG does to a flat area.
double off_colour(const CapturedImage& img, int x, int y, int w, int h, const std::uint8_t* rgb) {
  long off = 0, n = 0;
  for (int j = std::max(y, 0); j < y + h && j < static_cast<int>(img.height); ++j)
    for (int i = std::max(x, 0); i < x + w && i < static_cast<int>(img.width); ++i) {
      const auto* p = img.rgba.data() + (static_cast<std::size_t>(j) * img.width + i) * 4;
      ++n;
      if (std::abs(p[0] - rgb[0]) + std::abs(p[1] - rgb[1]) + std::abs(p[2] - rgb[2]) > 60) ++off;
    }
  return n ? static_cast<double>(off) / n : 1;
}

// A window that draws itself, as programs do: it has no background for the
// server to paint, so when a window above it goes, what was there stays on
// the screen until this client, on its own thread and connection, answers
// the exposure.
class SelfDrawnWindow {
 public:
  SelfDrawnWindow(int x, int y, int w, int h, const std::uint8_t* rgb) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = None;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc_, (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
    XSelectInput(d_, w_, ExposureMask);
    XMapRaised(d_, w_);
    XSync(d_, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == Expose) XFillRectangle(d_, w_, gc_, 0, 0, 1 << 14, 1 << 14);
        }
        XFlush(d_);
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        poll(&fd, 1, 20);
      }
    });
  }
  ~SelfDrawnWindow() {
    if (!d_) return;
    stop_ = true;
    thread_.join();
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }

 private:
  Display* d_;
  ::Window w_ = 0;
  GC gc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class OverlayFlow : public ::testing::TestWithParam<bool>, protected OverlayDesktop {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const bool other = compositor_running(d);
    if (GetParam() && !other) {
      if (sh("command -v xcompmgr >/dev/null") != 0) {
        XCloseDisplay(d);
        GTEST_SKIP() << "needs xcompmgr (scripts/setup.sh --test)";
      }
      compositor_ = fork();
      if (compositor_ == 0) {
        execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 100 && !compositor_running(d); ++i) usleep(50'000);
    }
    const bool running = compositor_running(d);
    XCloseDisplay(d);
    if (GetParam()) {
      ASSERT_TRUE(running) << "xcompmgr did not take the compositor selection";
    } else if (running) {
      GTEST_SKIP() << "another compositing manager runs on this display";
    }
    start(kTextX, kTextY);
  }
  void TearDown() override {
    stop();
    if (compositor_ > 0) {
      kill(compositor_, SIGTERM);
      waitpid(compositor_, nullptr, 0);
    }
  }

  pid_t compositor_ = -1;
};

TEST_P(OverlayFlow, SnipeAndScreenTranslateWithEveryExit) {
  // The snipe overlay shows the screen under it, dimmed, not black.
  // On a loaded machine its picture can take a while to paint: look again until it does.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  double seen = 0;
  for (int i = 0; i < 40 && seen <= 120; ++i) {
    pump_until([] { return false; }, 500);
    seen = brightness(screenshot("sniper-idle"), kTextX + 10, kTextY + 10, 200, 20);
  }
  EXPECT_GT(seen, 120) << "the overlay hides the screen";
  // Escape while idle, and while dragging.
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper")) << "Escape left the idle snipe overlay open";
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  drag(100, 100, 400, 400, false);
  xdo("key Escape");
  xdo("mouseup 1");
  ASSERT_TRUE(gone("sniper")) << "Escape left the snipe overlay open during a drag";
  // A right click closes it too.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  xdo("mousemove 500 500 click 3");
  ASSERT_TRUE(gone("sniper")) << "a right click left the snipe overlay open";

  // A snipe of the known text reaches main as its text, translated.
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
  ASSERT_TRUE(gone("sniper", 20000));
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
  ASSERT_TRUE(until("main", "/hello\\s*world/i.test(document.querySelector('textarea').value)", 60000))
      << run("main", "document.querySelector('textarea').value");
  ASSERT_TRUE(until("main",
                    "document.querySelector('[data-translation]') && "
                    "document.querySelector('[data-translation]').textContent.includes('Bonjour le monde')",
                    30000))
      << run("main", "document.body.innerText");

  // The screen translation: Escape on the choice quits.
  ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
  EXPECT_FALSE(visible("main")) << "the chooser hides main";
  xdo("key Escape");
  ASSERT_TRUE(gone("screen-translate")) << "Escape left the chooser open";
  EXPECT_FALSE(visible("main")) << "main stays hidden after the overlay";

  // Escape in the zone selector goes back to the choice; a zone of the known text is translated in place.
  PictureWindow aside(x_, kAsideX, kAsideY, plain(kAsideW, kAsideH, 255, 255, 255));
  ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
  backend_shim("screen-translate");
  run("screen-translate", "document.querySelector('[data-choose=\"zone\"]').click(); 1");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-zone-selector]')"));
  xdo("key Escape");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-choice]')"))
      << "Escape in the selector did not go back to the choice";
  // A window outside the zone moves while the chooser is up.
  XMoveWindow(x_, aside.id(), kAsideX - 400, kAsideY);
  XSync(x_, False);
  run("screen-translate", "document.querySelector('[data-choose=\"zone\"]').click(); 1");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-zone-selector]')"));
  drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-box]')", 60000))
      << run("screen-translate", "document.body.innerText");
  ASSERT_TRUE(until("screen-translate", "document.querySelector('[data-box]').textContent === 'BONJOUR LE MONDE'"));
  pump_until([] { return false; }, 800);
  auto box = box_of("screen-translate", "[data-box]");
  ASSERT_TRUE(box);
  const int bx = box->x, by = box->y, bw = box->w, bh = box->h;
  EXPECT_GE(bx, kTextX - 20);
  EXPECT_GE(by, kTextY - 20);
  EXPECT_LE(bx + bw, kTextX + kTextW + 20);
  // Drawn there: not blank, and no longer the original text (looked at again until painted, for a loaded machine).
  double contrast = 0, differs = 0;
  for (int k = 0; k < 40 && (contrast <= 100 || differs <= 0.02); ++k) {
    if (k > 0) pump_until([] { return false; }, 500);
    auto shot = screenshot("translated");
    double lo = 255, hi = 0;
    for (int j = by + 2; j < by + bh - 2; j += 2)
      for (int i = bx + 2; i < bx + bw - 2; i += 2) {
        const double v = brightness(shot, i, j, 1, 1);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    contrast = hi - lo;
    differs = changed(shot, picture_, bx, by, bw, bh, kTextX, kTextY);
  }
  EXPECT_GT(contrast, 100) << "the box is blank";
  EXPECT_GT(differs, 0.02) << "the original text shows unchanged";
  // Around the picture the screen is dimmed: the white window outside the
  // zone, where it is now, and nothing where it was before it moved.
  double moved = 255, left_behind = 255;
  for (int k = 0; k < 40 && (moved > 170 || moved < 60 || left_behind > 110); ++k) {
    if (k > 0) pump_until([] { return false; }, 500);
    auto shot = screenshot("dimmed");
    moved = brightness(shot, kAsideX - 400 + 20, kAsideY + 20, kAsideW - 40, kAsideH - 40);
    left_behind = brightness(shot, kAsideX + 120, kAsideY + 20, kAsideW - 140, kAsideH - 40);
  }
  EXPECT_LT(moved, 170) << "the screen around the picture is not dimmed";
  EXPECT_GT(moved, 60) << "the window outside the zone does not show";
  EXPECT_LT(left_behind, 110) << "the window shows where it was before it moved";
  // Escape while running quits.
  xdo("key Escape");
  ASSERT_TRUE(gone("screen-translate")) << "Escape left the running overlay open";
  shell_->app->flags().sticky.store(false);
}

// Without a compositor each overlay's picture is of the screen as the user
// left it: none of main under the chooser, none of the chooser under the
// snipe. With one the overlays show the live screen and get no picture.
TEST_P(OverlayFlow, BackdropsHoldNoneOfOurWindows) {
  // A flat colour under main and under the chooser's buttons in the middle,
  // then main above it again.
  const std::uint8_t amber[3] = {240, 190, 40};
  SelfDrawnWindow under(400, 200, 1120, 680, amber);
  auto main = shell_->host->get_window("main");
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 5000));
  pump_until([] { return false; }, 500);
  const auto at = main->outer_position().value();
  const auto size = main->outer_size().value();
  ASSERT_GT(off_colour(screenshot("main-up"), at.x + 8, at.y + 8, static_cast<int>(size.width) - 16, 40, amber), 0.5)
      << "main does not cover the colour";

  ASSERT_TRUE(open("screen-translate", "ctrl+alt+t"));
  auto chooser = backdrop("screen-translate");
  if (GetParam()) {
    EXPECT_EQ(chooser.width, 0u) << "a picture for the chooser under a compositor";
  } else {
    ASSERT_EQ(chooser.width, 1920u);
    EXPECT_LT(off_colour(chooser, at.x + 4, at.y + 4, static_cast<int>(size.width) - 8,
                         static_cast<int>(size.height) - 8, amber),
              0.002)
        << "main is in the chooser's picture";
  }

  // The chooser's buttons sit in the middle of the screen.
  run("screen-translate", "document.querySelector('[data-choose=\"snipe\"]').click(); 1");
  ASSERT_TRUE(pump_until([&] { return visible("sniper"); }, 10000));
  ASSERT_TRUE(until("sniper", "document.querySelector('[data-view=\"sniper\"]')"));
  auto snipe = backdrop("sniper");
  if (GetParam()) {
    EXPECT_EQ(snipe.width, 0u) << "a picture for the snipe under a compositor";
  } else {
    ASSERT_EQ(snipe.width, 1920u);
    EXPECT_LT(off_colour(snipe, 960 - 300, 540 - 120, 600, 240, amber), 0.002)
        << "the chooser is in the snipe's picture";
  }
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper"));
  shell_->app->flags().sticky.store(false);
}

INSTANTIATE_TEST_SUITE_P(Compositor, OverlayFlow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithXcompmgr" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace qarn

#endif
