// The close button of the history window, clicked through the X server soon
// after the window appears, under a window manager (openbox), as a user
// does who opened History by mistake: every click closes the window.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bridge/embedded_assets.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
#include "window_manager.hpp"
// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

class HistoryClose : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null && command -v openbox >/dev/null") != 0)
      GTEST_SKIP() << "needs xdotool and openbox";
    ASSERT_TRUE(wm_.start()) << "openbox did not start";
    testing::DesktopStart s;
    s.assets = embedded_assets();
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    stop_desktop();
    wm_.stop();
  }

  // The close button's middle on the screen, as the page lays it out now.
  std::optional<std::pair<int, int>> close_button() {
    auto w = window("history");
    auto pos = w ? w->inner_position() : Result<platform::PhysicalPosition>(fail("no window"));
    if (!pos) return std::nullopt;
    Json r = Json::parse(run("history",
                             "(() => { const b = document.querySelector('[data-view=\"history\"] "
                             "button[aria-label=\"Close\"]'); if (!b) return null; const r = "
                             "b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"),
                         nullptr, false);
    if (!r.is_array()) return std::nullopt;
    return std::pair{pos->x + static_cast<int>(r[0].get<double>()), pos->y + static_cast<int>(r[1].get<double>())};
  }

  testing::OpenboxOnDisplay wm_;
};

// History opened from the tray, its close button clicked at 0.1 s to 0.7 s
// after the window appeared: each click closes it.
TEST_F(HistoryClose, EveryClickOnTheCloseButtonSoonAfterTheWindowAppearsClosesIt) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  // Where the button is: the window always opens in the same place.
  ASSERT_TRUE(commands::open_history_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("history"); }, 20000));
  ASSERT_TRUE(until("history", view("history")));
  pump_until([] { return false; }, 500);
  auto spot = close_button();
  ASSERT_TRUE(spot) << "no close button";
  ASSERT_TRUE(window("history")->destroy());
  ASSERT_TRUE(pump_until([&] { return !window("history"); }, 5000));

  const int rounds = std::getenv("QARN_HISTORY_CLOSE_ROUNDS") ? std::atoi(std::getenv("QARN_HISTORY_CLOSE_ROUNDS")) : 8;
  std::vector<std::string> missed;
  int clicks = 0;
  for (int delay : {100, 250, 400, 700}) {
    for (int i = 0; i < rounds; ++i) {
      // The pointer waits elsewhere, as a user's does before reaching for the button.
      testing::sh("xdotool mousemove 10 1000");
      ASSERT_TRUE(commands::open_history_window(app()));
      ASSERT_TRUE(pump_until([&] { return visible("history"); }, 20000));
      const auto shown = std::chrono::steady_clock::now();
      pump_until([] { return false; }, delay);
      testing::sh(fmt::format("xdotool mousemove {} {} click 1", spot->first, spot->second));
      ++clicks;
      if (!pump_until([&] { return !window("history"); }, 3000)) {
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown).count();
        auto now = close_button();
        missed.push_back(fmt::format("{} ms (clicked at {},{}; the button is now at {}; drawn: {})", delay, spot->first,
                                     spot->second, now ? fmt::format("{},{}", now->first, now->second) : "none",
                                     run("history", "!!" + view("history"))) +
                         fmt::format(", {} ms after showing", at));
        (void)window("history")->destroy();
        ASSERT_TRUE(pump_until([&] { return !window("history"); }, 5000));
      }
    }
  }
  std::string list;
  for (const auto& m : missed) list += "\n  " + m;
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << clicks << " clicks missed:" << list;
  app().flags().sticky.store(false);
}

// Whether the rectangle of the screen shows History's page: its background
// over most of it, not a box of another colour (GTK's or the view's, before
// the page has drawn there). Black is the window mapped and not drawn yet,
// the one instant before anything is drawn.
enum class Seen { Page, Nothing, Box };
Seen seen_in(Display* d, int x, int y, int width, int height) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                          AllPlanes, ZPixmap);
  if (!img) return Seen::Nothing;
  int page = 0, black = 0, all = 0;
  for (int j = 1; j < 10; ++j)
    for (int i = 1; i < 10; ++i, ++all) {
      const unsigned long p = img->f.get_pixel(img, width * i / 10, height * j / 10) & 0xffffff;
      page += p == 0x0f172a;
      black += p == 0;
    }
  img->f.destroy_image(img);
  if (page * 2 > all) return Seen::Page;
  return black == all ? Seen::Nothing : Seen::Box;
}

// History's first open in the session (its page's code and styles never
// loaded before): from the moment the window is on the screen it shows its
// page, never an empty box first. So does a second open.
TEST_F(HistoryClose, AppearsOnlyOnceItsPageIsDrawnAlsoTheFirstTime) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_NO_FATAL_FAILURE(pin_main());
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(commands::open_history_window(app()));
    ASSERT_TRUE(pump_until([&] { return visible("history"); }, 20000));
    std::vector<std::string> bare;
    const auto shown = std::chrono::steady_clock::now();
    for (auto t = shown; t - shown < std::chrono::milliseconds(1500); t = std::chrono::steady_clock::now()) {
      auto at = window("history")->outer_position();
      auto size = window("history")->outer_size();
      ASSERT_TRUE(at && size);
      if (seen_in(d, at->x, at->y, static_cast<int>(size->width), static_cast<int>(size->height)) == Seen::Box)
        bare.push_back(fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(t - shown).count()));
      pump_until([] { return false; }, 10);
    }
    std::string list;
    for (const auto& b : bare) list += " " + b;
    EXPECT_TRUE(bare.empty()) << "an empty box showed at" << list << " after the window appeared";
    ASSERT_TRUE(until("history", view("history")));
    ASSERT_TRUE(window("history")->destroy());
    ASSERT_TRUE(pump_until([&] { return !window("history"); }, 5000));
  }
  XCloseDisplay(d);
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
