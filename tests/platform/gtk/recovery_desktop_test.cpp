// The shared web process failing under several open windows, on a desktop
// as a user has it: openbox decides focus and minimising, main is not
// pinned (it hides when it loses the focus), the update offer comes up at
// start from a loopback feed, and everything is asked for through the X
// server (the summon shortcut, clicks).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdlib>

#include "bridge/embedded_assets.hpp"
#include "core/flags.hpp"
#include "desktop_shell.hpp"
#include "fakes/loopback_server.hpp"
#include "window_manager.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

class RecoveryOnADesktop : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (testing::sh("command -v xdotool >/dev/null && command -v openbox >/dev/null") != 0)
      GTEST_SKIP() << "needs xdotool and openbox";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    ASSERT_TRUE(wm_.start()) << "openbox did not start";
    // A newer version than the running one: the start offers it.
    feed_.set_handler([this](const fakes::RecordedRequest& r) {
      if (r.target != "/latest.json") return fakes::ScriptedReply::text(404, "text/plain", "Not Found");
      Json feed{{"version", "9.9.9"},
                {"notes", "Kinder."},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", feed_.base_url() + "/qarn-9.9.9.tar.gz"}, {"signature", "c2ln"}}}}}};
      return fakes::ScriptedReply::json(200, feed.dump());
    });
    testing::DesktopStart s;
    s.assets = embedded_assets();
    s.keyring = true;
    s.services = testing::x11_services;
    s.update_feed = feed_.base_url() + "/latest.json";
    s.before_setup = [this](App& app) { recovery_.place(app); };
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_NE(app().platform().hotkeys, nullptr) << "no global shortcuts on this display";
    // An earlier test of this process may still own a selection, which the
    // summons here would bring into main in place of the typed text.
    for (GdkAtom which : {GDK_SELECTION_PRIMARY, GDK_SELECTION_CLIPBOARD}) gtk_clipboard_clear(gtk_clipboard_get(which));
  }
  void TearDown() override {
    stop_desktop();
    wm_.stop();
  }

  bool said(const std::string& line, int ms = 20000) {
    return pump_until([&] { return recovery_.has("[webview-recovery] " + line); }, ms);
  }
  bool said_any(const std::string& part) {
    for (const auto& l : recovery_.all())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string said_so_far() {
    std::string out;
    for (const auto& l : recovery_.all()) out += l + "\n";
    return out;
  }
  std::set<pid_t> web_processes() { return testing::descendants("WebKitWebProces"); }
  void signal_web_processes(int sig) {
    auto web = web_processes();
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) ::kill(p, sig);
  }
  void wait(int ms) {
    pump_until([] { return false; }, ms);
  }
  // Mapped on the screen, as the window manager has it: a minimised window is not.
  bool on_screen(const std::string& title) {
    return testing::sh("xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1") == 0;
  }
  bool summon_main() {
    for (int i = 0; i < 4; ++i) {
      xdo("key ctrl+alt+z");
      if (pump_until([&] { return visible("main"); }, 3000)) return true;
    }
    return false;
  }
  // The window shows its working page: drawn, and it answers.
  bool works(const std::string& label, int ms) {
    return visible(label) && until(label, view(label), ms);
  }
  // The offer of the start is up, and main is hidden for it.
  void offer_at_start() {
    ASSERT_TRUE(pump_until([&] { return visible("updater"); }, 30000)) << "the start offered no update";
    ASSERT_TRUE(until("updater", "document.body.textContent.includes('New Discovery Ready')", 30000))
        << run("updater", "document.body.textContent");
  }

  testing::OpenboxOnDisplay wm_;
  fakes::LoopbackServer feed_;
  testing::RecoveryLines recovery_;
};

// Main, Settings and the offer open; the web process killed twice 4.5 s
// apart and main summoned at once: main shows its working page, and so do
// Settings and the offer, long before the crash-loop guard's 30 s.
TEST_F(RecoveryOnADesktop, TwoExitsWithThreeWindowsOpenLeaveEveryVisibleWindowWorking) {
  ASSERT_NO_FATAL_FAILURE(offer_at_start());
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("settings", view("settings")));
  ASSERT_TRUE(summon_main()) << "the summon did nothing";
  ASSERT_TRUE(until("main", view("main")));
  wait(1000);

  ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGKILL));
  ASSERT_TRUE(said("main: kind=RENDER_PROCESS_EXITED -> reload")) << said_so_far();
  wait(4500);
  ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGKILL));
  ASSERT_TRUE(summon_main()) << "the summon did nothing";

  // Every window the user sees comes back working, well inside the guard.
  for (const char* label : {"main", "settings", "updater"})
    EXPECT_TRUE(works(label, 15000)) << label << " is not back\n" << said_so_far();
  // The summoned main stays shown.
  wait(2000);
  EXPECT_TRUE(visible("main") && on_screen("Qarn")) << "main was hidden again\n" << said_so_far();
  EXPECT_TRUE(on_screen("Qarn Settings"));
  EXPECT_TRUE(on_screen("Qarn Update"));
}

// The offer minimised, or closed, by the user stays so through the web
// process's exits: main's page coming back does not bring it back.
TEST_F(RecoveryOnADesktop, AnOfferTheUserPutAwayStaysAwayThroughWebProcessExits) {
  ASSERT_NO_FATAL_FAILURE(offer_at_start());
  ASSERT_TRUE(pump_until([&] { return on_screen("Qarn Update"); }, 10000));
  click("updater", "button[title=\"Minimize\"]");
  ASSERT_TRUE(pump_until([&] { return !on_screen("Qarn Update"); }, 10000)) << "the offer did not minimise";
  ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGKILL));
  ASSERT_TRUE(said("main: kind=RENDER_PROCESS_EXITED -> reload")) << said_so_far();
  // Main's page is back and has told the core so.
  ASSERT_TRUE(until("main", view("main"), 20000));
  wait(3000);
  EXPECT_FALSE(on_screen("Qarn Update")) << "the minimised offer came back";
  recovery_.clear();

  // Closed: it stays closed.
  ASSERT_TRUE(window("updater")->destroy());
  ASSERT_TRUE(pump_until([&] { return !window("updater"); }, 5000));
  ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGKILL));
  ASSERT_TRUE(until("main", view("main"), 30000));
  wait(3000);
  EXPECT_EQ(window("updater"), nullptr) << "the closed offer came back";
}

// A page busy for longer than the old grace, and the summon: nothing is
// ended and nothing lost. Then the web process stopped and the summon: main
// says it does not answer, and once the process is ended its page comes
// back with the text the user had typed, and main stays shown.
TEST_F(RecoveryOnADesktop, ABusyPageIsNotEndedAndAStoppedOneRecoversWithTheUsersText) {
  ASSERT_NO_FATAL_FAILURE(offer_at_start());
  ASSERT_TRUE(window("updater")->destroy());
  ASSERT_TRUE(summon_main()) << "the summon did nothing";
  ASSERT_TRUE(until("main", view("main")));
  type("main", "textarea", "Hello, busy page");
  wait(500);
  ASSERT_TRUE(window("main")->hide());
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }, 5000));

  // Busy for 8 s, as a page drawing a very long reply was.
  run("main", "setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end) {} }, 100); 1");
  wait(500);
  ASSERT_TRUE(summon_main()) << "the summon did nothing";
  EXPECT_TRUE(until("main", "document.querySelector('textarea').value === 'Hello, busy page'", 20000))
      << run("main", "document.querySelector('textarea').value");
  EXPECT_FALSE(said_any("web process ended")) << said_so_far();
  EXPECT_FALSE(said_any("RENDER_PROCESS_EXITED")) << said_so_far();
  EXPECT_TRUE(visible("main") && on_screen("Qarn"));

  ASSERT_TRUE(window("main")->hide());
  ASSERT_TRUE(pump_until([&] { return !visible("main"); }, 5000));
  auto web = web_processes();
  ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGSTOP));
  ASSERT_TRUE(summon_main()) << "the summon did nothing";
  const bool told = said("main: its web process does not answer 3 s after the user's ask -> said in the window", 10000);
  const bool ended = said(fmt::format("main: kind=RENDER_PROCESS_UNRESPONSIVE {} s after the user's ask -> web "
                                      "process ended",
                                      kEndUnansweredAfter.count()),
                          35000);
  for (pid_t p : web) ::kill(p, SIGCONT);
  EXPECT_TRUE(told) << said_so_far();
  ASSERT_TRUE(ended) << said_so_far();
  EXPECT_TRUE(works("main", 30000)) << "main is not back\n" << said_so_far();
  EXPECT_TRUE(until("main", "document.querySelector('textarea').value === 'Hello, busy page'"))
      << run("main", "document.querySelector('textarea').value");
  wait(2000);
  EXPECT_TRUE(visible("main") && on_screen("Qarn")) << "the summon was lost\n" << said_so_far();
}

// The web process stopped while the user clicks and types into a window,
// Settings and then main, neither asked for just then: each says it does
// not answer within the grace, and its web process is ended at the end, so
// the window works again.
TEST_F(RecoveryOnADesktop, AStoppedPageSaysSoWhenTheUserClicksAndTypesIntoIt) {
  ASSERT_NO_FATAL_FAILURE(offer_at_start());
  ASSERT_TRUE(window("updater")->destroy());
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("settings", view("settings")));
  ASSERT_TRUE(pump_until([&] { return on_screen("Qarn Settings"); }, 10000));
  // Long enough after the asks that only the user's input can count as one.
  wait(static_cast<int>(std::chrono::milliseconds(kAskFindsUnresponsive).count()) + 1000);

  struct Case {
    const char* label;
    const char* title;
  } cases[] = {{"settings", "Qarn Settings"}, {"main", "Qarn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (std::string_view(c.label) == "main") {
      ASSERT_TRUE(summon_main()) << "the summon did nothing";
      ASSERT_TRUE(works("main", 20000));
      wait(static_cast<int>(std::chrono::milliseconds(kAskFindsUnresponsive).count()) + 1000);
    }
    recovery_.clear();
    auto at = window(c.label)->outer_position();
    auto size = window(c.label)->outer_size();
    ASSERT_TRUE(at && size);
    auto web = web_processes();
    ASSERT_NO_FATAL_FAILURE(signal_web_processes(SIGSTOP));
    xdo(fmt::format("mousemove {} {} click 1", at->x + static_cast<int>(size->width) / 2, at->y + 40));
    xdo("type --delay 120 abc");
    const bool told =
        said(fmt::format("{}: its web process does not answer 3 s after the user's ask -> said in the window", c.label),
             8000);
    const bool ended = said(fmt::format("{}: kind=RENDER_PROCESS_UNRESPONSIVE {} s after the user's ask -> web "
                                        "process ended",
                                        c.label, kEndUnansweredAfter.count()),
                            35000);
    for (pid_t p : web) ::kill(p, SIGCONT);
    EXPECT_TRUE(told) << "no notice within 8 s\n" << said_so_far();
    ASSERT_TRUE(ended) << said_so_far();
    EXPECT_TRUE(works(c.label, 30000)) << c.label << " is not back\n" << said_so_far();
    EXPECT_TRUE(on_screen(c.title));
  }
}

}  // namespace
}  // namespace qarn

#endif
