// The web process killed twice within the crash-loop guard's 30 s on the
// real desktop with the real interface, while main, settings and the
// screen-translate overlay (which releases the global shortcuts) are open:
// the overlay goes at once and gives the shortcuts back, and the reloads
// the guard held come once its window has passed, so every window works
// again from the keyboard.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>

#include "bridge/embedded_assets.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

class RecoveryFlow : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    testing::DesktopStart s;
    s.assets = embedded_assets();
    s.keyring = true;
    s.services = testing::x11_services;
    s.before_setup = [this](App& app) { recovery_.place(app); };
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_NE(app().platform().hotkeys, nullptr) << "no global shortcuts on this display";
  }

  bool said(const std::string& line, int ms = 20000) {
    return pump_until([&] { return recovery_.has("[webview-recovery] " + line); }, ms);
  }
  std::string said_so_far() {
    std::string out;
    for (const auto& l : recovery_.all()) out += l + "\n";
    return out;
  }
  static std::string ended_line() {
    return fmt::format("main: kind=RENDER_PROCESS_UNRESPONSIVE {} s after the user's ask -> web process ended",
                       kEndUnansweredAfter.count());
  }
  void kill_web_processes() {
    auto web = testing::descendants("WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) ::kill(p, SIGKILL);
  }

  testing::RecoveryLines recovery_;
};

TEST_F(RecoveryFlow, TwoWebProcessExitsWithinTheGuardLeaveNoWindowDead) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(until("settings", view("settings")));
  ASSERT_TRUE(commands::open_screen_capture_choice(app()));
  ASSERT_TRUE(until("screen-translate", view("screen-translate")));

  // The first exit reloads the windows at once; the overlay, whose flow is
  // gone with its page, is closed instead of reloaded over the screen.
  kill_web_processes();
  for (const char* label : {"main", "settings"}) {
    ASSERT_TRUE(said(fmt::format("{}: kind=RENDER_PROCESS_EXITED -> reload", label))) << said_so_far();
    ASSERT_TRUE(until(label, view(label), 30000)) << label << " did not come back";
  }
  ASSERT_TRUE(pump_until([&] { return !window("screen-translate"); }, 10000))
      << "the overlay was left over the screen\n"
      << said_so_far();
  EXPECT_TRUE(said("screen-translate: kind=RENDER_PROCESS_EXITED -> close"));
  EXPECT_TRUE(said("screen-translate: the overlay's page is gone: the overlay is closed and the shortcuts are back"));
  // The chooser put Settings out of its picture; the user opens it again.
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 10000)) << "settings did not come back";
  recovery_.clear();

  // The second, within the guard's window: the reload of main, which the
  // overlay hid, is held; settings, in sight, comes back at once.
  kill_web_processes();
  EXPECT_TRUE(said("main: kind=RENDER_PROCESS_EXITED -> reload suppressed (crash-loop guard)")) << said_so_far();
  EXPECT_TRUE(said("settings: kind=RENDER_PROCESS_EXITED -> reload (in sight, within the crash-loop guard)"))
      << said_so_far();

  // The shortcuts are back: the summon shows main, and main's held reload
  // runs at once instead of showing a page that is gone.
  ASSERT_FALSE(visible("main")) << "the overlay hides main";
  bool summoned = false;
  for (int i = 0; i < 4 && !summoned; ++i) {
    xdo("key ctrl+alt+z");
    summoned = pump_until([&] { return visible("main"); }, 5000);
  }
  ASSERT_TRUE(summoned) << "the summon did nothing";
  EXPECT_TRUE(said("main: asked for by the user -> held reload now", 10000)) << said_so_far();
  ASSERT_TRUE(until("main", view("main"), 20000)) << "main stayed dead after the summon";

  ASSERT_TRUE(until("settings", view("settings"), 30000)) << "settings stayed dead";

  // Typing reaches main, and Escape leaves settings.
  ASSERT_TRUE(window("main")->set_focus());
  run("main", "document.querySelector('textarea').focus(); 1");
  ASSERT_TRUE(until("main", "document.activeElement === document.querySelector('textarea')"));
  pump_until([] { return false; }, 300);
  xdo("type --delay 15 'Hello again'");
  EXPECT_TRUE(until("main", "document.querySelector('textarea').value === 'Hello again'"))
      << run("main", "document.querySelector('textarea').value");
  ASSERT_TRUE(window("settings")->set_focus());
  pump_until([] { return false; }, 300);
  xdo("key Escape");
  EXPECT_TRUE(pump_until([&] { return !visible("settings"); }, 10000)) << "Escape left settings shown";
  EXPECT_EQ(window("screen-translate"), nullptr);
  EXPECT_EQ(window("sniper"), nullptr);
  app().flags().sticky.store(false);
}

// The web process stopped (SIGSTOP) while main is hidden: the summon finds
// it not answering; main says so after the grace, and long after, as no
// page of ours is busy that long, it is ended and main's page loads again
// in a new one, so typing reaches main.
TEST_F(RecoveryFlow, AWebProcessThatStopsAnsweringIsEndedWhenTheUserSummonsMain) {
  ASSERT_NO_FATAL_FAILURE(pin_main());
  ASSERT_TRUE(window("main")->hide());
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }, 5000));
  auto web = testing::descendants("WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process found";
  for (pid_t p : web) ::kill(p, SIGSTOP);
  // Nobody asks: not answering is only reported.
  pump_until([] { return false; }, 1000);
  EXPECT_FALSE(said(ended_line(), 100));

  bool summoned = false;
  for (int i = 0; i < 4 && !summoned; ++i) {
    xdo("key ctrl+alt+z");
    summoned = pump_until([&] { return visible("main"); }, 5000);
  }
  ASSERT_TRUE(summoned) << "the summon did nothing";
  const bool told = said("main: its web process does not answer 3 s after the user's ask -> said in the window", 10000);
  const bool ended = said(ended_line(), 35000);
  for (pid_t p : web) ::kill(p, SIGCONT);
  EXPECT_TRUE(told) << said_so_far();
  ASSERT_TRUE(ended) << said_so_far();
  EXPECT_TRUE(said("main: kind=RENDER_PROCESS_EXITED -> reload", 10000)) << said_so_far();
  ASSERT_TRUE(until("main", view("main"), 30000)) << "main stayed frozen after the summon";

  ASSERT_TRUE(window("main")->set_focus());
  run("main", "document.querySelector('textarea').focus(); 1");
  ASSERT_TRUE(until("main", "document.activeElement === document.querySelector('textarea')"));
  pump_until([] { return false; }, 300);
  xdo("type --delay 15 'Hello again'");
  EXPECT_TRUE(until("main", "document.querySelector('textarea').value.endsWith('Hello again')"))
      << run("main", "document.querySelector('textarea').value");
  app().flags().sticky.store(false);
}

}  // namespace
}  // namespace qarn

#endif
