// The close button of the history window, clicked through the X server soon
// after the window appears, under a window manager (openbox), as a user
// does who opened History by mistake: every click closes the window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bridge/embedded_assets.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

bool window_manager_running(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            n == 1;
  if (data) XFree(data);
  return up;
}

class HistoryClose : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null && command -v openbox >/dev/null") != 0)
      GTEST_SKIP() << "needs xdotool and openbox";
    ASSERT_TRUE(start_window_manager()) << "openbox did not start";
    testing::DesktopStart s;
    s.assets = embedded_assets();
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    stop_desktop();
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
      forget_window_manager();
    }
  }

  static std::vector<Atom> root_properties(Display* d) {
    int n = 0;
    Atom* atoms = XListProperties(d, DefaultRootWindow(d), &n);
    std::vector<Atom> out(atoms, atoms + (atoms ? n : 0));
    if (atoms) XFree(atoms);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Openbox leaves its root properties behind (_NET_ACTIVE_WINDOW among
  // them): the tests after this one on the shared display would read a
  // stale active window and a window manager that is gone.
  void forget_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (Atom a : root_properties(d))
      if (!std::binary_search(before_wm_.begin(), before_wm_.end(), a)) XDeleteProperty(d, DefaultRootWindow(d), a);
    XSync(d, False);
    XCloseDisplay(d);
  }

  // Openbox on the test's display for this test, unless a window manager
  // runs there already.
  bool start_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    if (window_manager_running(d)) {
      XCloseDisplay(d);
      return true;
    }
    before_wm_ = root_properties(d);
    wm_ = fork();
    if (wm_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !(up = window_manager_running(d)); ++i) usleep(50'000);
    XCloseDisplay(d);
    return up;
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

  pid_t wm_ = -1;
  std::vector<Atom> before_wm_;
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

}  // namespace
}  // namespace qarn

#endif
