// The two overlays on the real desktop with the real interface, the real
// core and recognition, and a loopback stand-in for the hosted backend: a
// window with known text is sniped with the mouse (xdotool) and its text
// reaches main translated; the same window is translated on screen, the
// translated box covers it and the rest of the screen is dimmed; Escape
// leaves each overlay at every stage. All of it with and without a
// compositing manager (xcompmgr): without one the overlay shows the screen
// as it was, not black, and none of our own windows in it.
#include "overlay_desktop.hpp"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <optional>

#include "support/child_process.hpp"
#include "windows/window_commands.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using namespace testing;

constexpr int kTextX = 300, kTextY = 300;
// A white window outside the zone that the screen translation reads.
constexpr int kAsideX = 1300, kAsideY = 700, kAsideW = 300, kAsideH = 150;

class OverlayFlow : public OverlayDesktopTest<::testing::TestWithParam<bool>> {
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
      compositor_.emplace(std::vector<std::string>{"xcompmgr"},
                          ChildOptions{.end_signal = SIGTERM, .grace = std::chrono::milliseconds(0)});
      for (int i = 0; i < 100 && !compositor_running(d); ++i) usleep(50'000);
    }
    const bool running = compositor_running(d);
    XCloseDisplay(d);
    if (GetParam()) {
      ASSERT_TRUE(running) << "xcompmgr did not take the compositor selection";
    } else if (running) {
      GTEST_SKIP() << "another compositing manager runs on this display";
    }
    start_overlays(kTextX, kTextY);
  }
  void TearDown() override {
    OverlayDesktopTest::TearDown();
    compositor_.reset();
  }

  std::optional<ChildProcess> compositor_;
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
  // A window outside the zone moves while the chooser is up, after its
  // picture was taken.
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
  // The zone is cut from the chooser's picture, and around it the screen
  // is that picture, dimmed: the white window outside the zone where it was
  // as the chooser opened, and nothing where it moved to since.
  double was_there = 255, moved_to = 255;
  for (int k = 0; k < 40 && (was_there > 170 || was_there < 60 || moved_to > 110); ++k) {
    if (k > 0) pump_until([] { return false; }, 500);
    auto shot = screenshot("dimmed");
    was_there = brightness(shot, kAsideX + 120, kAsideY + 20, kAsideW - 140, kAsideH - 40);
    moved_to = brightness(shot, kAsideX - 400 + 20, kAsideY + 20, kAsideW - 140, kAsideH - 40);
  }
  EXPECT_LT(was_there, 170) << "the screen around the picture is not dimmed: "
                            << run("screen-translate",
                                   "JSON.stringify({dim: document.querySelectorAll('[data-dim]').length, picture: "
                                   "!!document.querySelector('[data-picture]'), running: "
                                   "!!document.querySelector('[data-running]'), dims: [...document.querySelectorAll("
                                   "'[data-dim]')].map(e => e.getAttribute('style')), body: document.body.style.cssText"
                                   ".slice(0, 200), w: innerWidth, h: innerHeight})");
  EXPECT_GT(was_there, 60) << "the window outside the zone does not show where the chooser showed it";
  EXPECT_LT(moved_to, 110) << "the window shows where it moved to after the chooser's picture";
  // Escape while running quits.
  xdo("key Escape");
  ASSERT_TRUE(gone("screen-translate")) << "Escape left the running overlay open";
  app().flags().sticky.store(false);
}

// Each overlay's picture is of the screen as the user left it, with or
// without a compositor: none of main under the chooser, none of the chooser
// under the snipe.
TEST_P(OverlayFlow, BackdropsHoldNoneOfOurWindows) {
  // A flat colour under main and under the chooser's buttons in the middle,
  // then main above it again. Its program draws what ours covered 300 ms
  // late (a busy program, a loaded machine): the pictures wait for it.
  const std::uint8_t amber[3] = {240, 190, 40};
  SelfDrawnWindow under(400, 200, 1120, 680, amber, 300);
  auto main = window("main");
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
  ASSERT_EQ(chooser.width, 1920u);
  EXPECT_LT(off_colour(chooser, at.x + 4, at.y + 4, static_cast<int>(size.width) - 8,
                       static_cast<int>(size.height) - 8, amber),
            0.002)
      << "main is in the chooser's picture";

  // The chooser's buttons sit in the middle of the screen.
  run("screen-translate", "document.querySelector('[data-choose=\"snipe\"]').click(); 1");
  ASSERT_TRUE(pump_until([&] { return visible("sniper"); }, 10000));
  ASSERT_TRUE(until("sniper", view("sniper")));
  auto snipe = backdrop("sniper");
  ASSERT_EQ(snipe.width, 1920u);
  EXPECT_LT(off_colour(snipe, 960 - 300, 540 - 120, 600, 240, amber), 0.002)
      << "the chooser is in the snipe's picture";
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper"));
  app().flags().sticky.store(false);
}

// A snipe reads the screen the user sees once our windows are gone: main,
// which stays up with each result, and Settings, in front of the text, are
// in neither the overlay's picture nor the capture that is recognised.
TEST_P(OverlayFlow, ASnipeReadsTheTextUnderOurWindows) {
  for (const char* over : {"main", "settings"}) {
    SCOPED_TRACE(over);
    if (std::string(over) == "settings") {
      ASSERT_TRUE(commands::open_settings_window(app()));
      ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 10000));
    }
    auto w = window(over);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->set_position({kTextX + 40, kTextY - 40}));
    ASSERT_TRUE(w->hide());
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(pump_until([&] { return visible(over); }, 5000));
    ASSERT_TRUE(until(over, view(over)));
    pump_until([] { return false; }, 500);
    ASSERT_GT(changed(screenshot(std::string(over) + "-over-text"), picture_, kTextX, kTextY, kTextW, kTextH, kTextX,
                      kTextY),
              0.05)
        << over << " does not cover the text";
    run("main", "document.querySelector('textarea').value = ''; 1");

    ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
    EXPECT_FALSE(visible(over)) << over << " stays up under the snipe overlay";
    auto picture = backdrop("sniper");
    ASSERT_EQ(picture.width, 1920u);
    EXPECT_LT(changed(picture, picture_, kTextX, kTextY, kTextW, kTextH, kTextX, kTextY), 0.02)
        << over << " is in the snipe's picture";
    drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
    ASSERT_TRUE(gone("sniper", 20000));
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
    EXPECT_TRUE(until("main", "/^\\s*hello\\s*world\\s*$/i.test(document.querySelector('textarea').value)", 60000))
        << run("main", "document.querySelector('textarea').value");
  }
  app().flags().sticky.store(false);
}

// Settings, up when the snipe starts, is in none of its picture, however
// late the program under it draws what it covered.
TEST_P(OverlayFlow, SettingsIsNotInTheSnipesPicture) {
  const std::uint8_t amber[3] = {240, 190, 40};
  SelfDrawnWindow under(400, 200, 1120, 680, amber, 300);
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 10000));
  auto settings = window("settings");
  ASSERT_TRUE(settings->set_position({600, 300}));
  pump_until([] { return false; }, 800);
  const auto sat = settings->outer_position().value();
  const auto ssize = settings->outer_size().value();
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  auto snipe = backdrop("sniper");
  ASSERT_EQ(snipe.width, 1920u);
  // Where Settings was over the colour.
  const int right = std::min(sat.x + static_cast<int>(ssize.width), 400 + 1120),
            bottom = std::min(sat.y + static_cast<int>(ssize.height), 200 + 680);
  EXPECT_LT(off_colour(snipe, sat.x + 4, sat.y + 4, right - sat.x - 8, bottom - sat.y - 8, amber),
            0.002)
      << "Settings is in the snipe's picture";
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper"));
  app().flags().sticky.store(false);
}

// A window asked for just before a snipe, which shows once its page has
// drawn (Settings, made anew), stays away while the overlay is up: it does
// not come back over the overlay when its page draws, nor once the longest
// wait for its page has passed.
TEST_P(OverlayFlow, AWindowOnItsWayUpStaysAwayFromTheSnipe) {
  ASSERT_FALSE(window("settings")) << "Settings is made by the test";
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  bool stayed_away = true;
  for (int i = 0; i < 60 && stayed_away; ++i) {
    pump_until([] { return false; }, 100);
    stayed_away = !visible("settings");
  }
  EXPECT_TRUE(stayed_away) << "Settings came up over the snipe overlay";
  EXPECT_TRUE(visible("sniper"));
  xdo("key Escape");
  ASSERT_TRUE(gone("sniper"));
  app().flags().sticky.store(false);
}

// The overlays take the user from the moment they map: they show the
// screen at once, never black while their page loads, and a press made
// then starts the drag (the snipe's) or clicks (the chooser's, outside its
// buttons: it quits).
TEST_P(OverlayFlow, OverlaysTakeTheUserFromTheMomentTheyMap) {
  auto* screen = app().platform().screen;
  // The known text on the screen, through the first two seconds of the
  // overlay (dimmed once its page is up, never black).
  auto screen_shows_text = [&](const std::string& label) {
    for (int i = 0; i < 40; ++i) {
      auto seen = screen->capture_rect({kTextX, kTextY, kTextW, kTextH});
      ASSERT_TRUE(seen) << seen.error().text;
      ASSERT_GT(brightness(*seen, 0, 0, kTextW, kTextH), 120) << label << " is black after " << i * 50 << " ms";
      pump_until([] { return false; }, 50);
    }
  };
  // Opened with its shortcut; without a compositor watched through its
  // first seconds and closed, then opened again. It is taken as up once the
  // X server maps it, which is when the user can first see it and press on it.
  auto open_at_once = [&](const std::string& label, const std::string& keys) {
    for (int round = GetParam() ? 1 : 0; round < 2; ++round) {
      xdo("keydown " + keys);
      xdo("keyup " + keys);
      ASSERT_TRUE(pump_until([&] { return on_screen(label); }, 10000));
      if (round == 1) return;
      ASSERT_NO_FATAL_FAILURE(screen_shows_text(label));
      xdo("key Escape");
      ASSERT_TRUE(gone(label));
    }
  };
  run("main", "document.querySelector('textarea').value = ''; 1");
  ASSERT_NO_FATAL_FAILURE(open_at_once("sniper", "ctrl+alt+s"));
  drag(kTextX - 10, kTextY - 10, kTextX + kTextW + 10, kTextY + kTextH + 10);
  ASSERT_TRUE(gone("sniper", 20000)) << "the drag made as the overlay mapped was lost";
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
  EXPECT_TRUE(until("main", "/hello\\s*world/i.test(document.querySelector('textarea').value)", 60000))
      << run("main", "document.querySelector('textarea').value");

  ASSERT_NO_FATAL_FAILURE(open_at_once("screen-translate", "ctrl+alt+t"));
  xdo("mousemove 60 60 click 1");
  EXPECT_TRUE(gone("screen-translate")) << "the click made as the chooser mapped was lost";
  app().flags().sticky.store(false);
}

// What the user framed is what the overlay showed: a window whose number
// changes every 50 ms is sniped, and main gets the number of the overlay's
// picture, not the one the screen shows when the mouse is let go.
TEST_P(OverlayFlow, ASnipeOfAChangingScreenReadsWhatTheOverlayShowed) {
  const std::vector<std::string> numbers = {"2754", "3961", "4807", "5139", "6428", "7085", "8316", "9672"};
  constexpr int kX = 300, kY = 560, kW = 420, kH = 120;
  std::vector<CapturedImage> pictures;
  for (const auto& n : numbers) {
    const auto file = dir() / ("number-" + n + ".png");
    const std::string cmd = fmt::format(
        "/usr/bin/convert -size {}x{} xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 72 "
        "-fill black -annotate +40+92 '{}' '{}'",
        kW, kH, n, file.string());
    ASSERT_EQ(sh(cmd), 0) << cmd;
    auto p = platform::fake::read_png_file(file);
    ASSERT_TRUE(p) << p.error().text;
    pictures.push_back(std::move(*p));
  }
  ChangingWindow counter(kX, kY, pictures);
  run("main", "document.querySelector('textarea').value = ''; 1");
  ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
  auto picture = backdrop("sniper");
  ASSERT_EQ(picture.width, 1920u) << "the overlay shows no picture of the screen";
  std::size_t showed = 0;
  double least = 2;
  for (std::size_t i = 0; i < pictures.size(); ++i)
    if (const double c = changed(picture, pictures[i], kX, kY, kW, kH, kX, kY); c < least) least = c, showed = i;
  ASSERT_LT(least, 0.02) << "the overlay's picture shows none of the numbers";
  // The screen has moved on by the release.
  const std::size_t later = (showed + numbers.size() / 2) % numbers.size();
  counter.stop_at(later);
  ASSERT_TRUE(pump_until([&] { return counter.shown() == later; }, 10000));
  drag(kX - 12, kY - 12, kX + kW + 12, kY + kH + 12);
  ASSERT_TRUE(gone("sniper", 20000));
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
  EXPECT_TRUE(
      until("main", "/^\\s*" + numbers[showed] + "\\s*$/.test(document.querySelector('textarea').value)", 60000))
      << run("main", "document.querySelector('textarea').value") << " for " << numbers[showed] << "; the screen showed "
      << numbers[later] << " at the release";
  app().flags().sticky.store(false);
}

// An Escape typed right after the shortcut, before the overlay is up (main
// open, without a compositor the screen under it is drawn again first),
// closes the snipe overlay; it does not land in the program under it.
TEST_P(OverlayFlow, AnEscapeTypedBeforeTheSnipeOverlayIsUpClosesIt) {
  ASSERT_FALSE(window("sniper"));
  auto main = window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 5000));
  pump_until([] { return false; }, 500);
  // The overlay may come and go while the keys are typed: watched apart.
  std::atomic<bool> seen{false}, watching{true};
  std::thread watch([&] {
    while (watching && !seen) {
      seen = find_window(app(), "sniper") != nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Typed while the program goes on; the Escape a fifth of a second later.
  const int typed = run_pumping({"xdotool", "key", "--delay", "200", "ctrl+alt+s", "Escape"});
  pump_until([&] { return seen.load(); }, 20000);
  watching = false;
  watch.join();
  ASSERT_EQ(typed, 0);
  const bool closed = pump_until([&] { return seen && !window("sniper"); }, 20000);
  EXPECT_TRUE(closed) << (seen ? "the snipe overlay stayed up" : "the snipe overlay never came");
  app().flags().sticky.store(false);
}

// A line of an xterm dragged tight, as people drag: the button pressed on
// the ink's first pixel and released on its last, which the rectangle then
// leaves out. The j's tail and the y's are read all the same ("vexing iump
// quick" and "Tupography" before).
TEST_P(OverlayFlow, AnXtermLineDraggedToItsInkReadsItsEdgeLetters) {
  constexpr int kX = 300, kY = 600;
  for (const std::string text : {"vexing jump quick", "Typography"}) {
    SCOPED_TRACE(text);
    // Its cursor hidden, so that only the text is ink.
    ChildProcess term({"/usr/bin/xterm", "-geometry", fmt::format("40x1+{}+{}", kX, kY), "-bw", "0", "-b", "10", "-bg",
                       "white", "-fg", "black", "-e", "/bin/sh", "-c",
                       fmt::format("printf '\\033[?25l%s' '{}'; exec sleep 600", text)},
                      {.errors = ChildOptions::Stream::Discard, .end_signal = SIGKILL, .grace = std::chrono::milliseconds(0)});
    ASSERT_TRUE(term.started());
    // The ink inside the xterm's border, once the same in two captures.
    // Its internal border of 10 px keeps the text off the region's edges.
    const platform::ScreenRect inside{kX + 2, kY + 2, 230, 26};
    std::optional<platform::ScreenRect> ink, last;
    ASSERT_TRUE(pump_until(
        [&] {
          auto shot = app().platform().screen->capture_rect(inside);
          if (!shot) return false;
          // The xterm is up: the region's first row is its white.
          for (std::uint32_t x = 0; x < shot->width; ++x)
            if (std::memcmp(shot->rgba.data() + x * 4, "\xff\xff\xff", 3) != 0) return false;
          std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
          for (std::uint32_t y = 0; y < shot->height; ++y)
            for (std::uint32_t x = 0; x < shot->width; ++x) {
              const std::uint8_t* p = shot->rgba.data() + (std::size_t{y} * shot->width + x) * 4;
              if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;
              x0 = std::min<std::int32_t>(x0, static_cast<std::int32_t>(x));
              x1 = std::max<std::int32_t>(x1, static_cast<std::int32_t>(x));
              y0 = std::min<std::int32_t>(y0, static_cast<std::int32_t>(y));
              y1 = std::max<std::int32_t>(y1, static_cast<std::int32_t>(y));
            }
          const auto now = x1 < 0 ? std::nullopt
                                  : std::optional<platform::ScreenRect>({inside.x + x0, inside.y + y0, x1 - x0 + 1, y1 - y0 + 1});
          // Until the shell has printed, xterm shows its cursor, one cell
          // of ink as steady as the line: the line is wider than that.
          const bool steady = now && last && *now == *last && now->width > 30;
          last = now;
          if (steady) ink = now;
          return steady;
        },
        30000))
        << "the xterm did not draw its line";
    run("main", "document.querySelector('textarea').value = ''; 1");
    ASSERT_TRUE(open("sniper", "ctrl+alt+s"));
    drag(ink->x, ink->y, ink->x + ink->width - 1, ink->y + ink->height - 1);
    ASSERT_TRUE(gone("sniper", 20000));
    ASSERT_TRUE(pump_until([&] { return visible("main"); }, 30000));
    EXPECT_TRUE(until("main", "document.querySelector('textarea').value.trim() === " + q(text), 60000))
        << run("main", "document.querySelector('textarea').value");
  }
  app().flags().sticky.store(false);
}

INSTANTIATE_TEST_SUITE_P(Compositor, OverlayFlow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithXcompmgr" : "WithoutCompositor";
                         });

}  // namespace
}  // namespace qarn

#endif
