/*
 * Checks what the shell does when its windows lose or gain focus, are resized, asked to close, or
 * destroyed. A typical test sets the start time, visibility and flags on a fresh fixture, fires an
 * event at the fake window host, moves the fake clock and looks at what is still visible. Main is
 * judged 180 ms after its focus loss and the flyout 50 ms after its own, so state changed between
 * the event and that moment counts too. Two tables cover the focus rules row by row, and single
 * tests cover the rest. One test uses real threads to outlive the application.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/window_test_support.hpp"
#include "windows/window_commands.hpp"

namespace qarn {
namespace {

using platform::WindowEvent;
using Kind = platform::WindowEvent::Kind;
using testing::ShellFixture;

// Rows fill this aggregate by position, so a field added in the middle shifts the values of all
// existing rows. The field hides has no default of its own and becomes false when a row leaves it
// out.
struct MainFocusCase {
  const char* name;
  std::optional<std::uint64_t> started_ago_s;  // nullopt: AppStartTime not stored yet
  bool sticky = false, keep_open = false, dragging = false;
  std::optional<std::int64_t> resized_ago_ms;
  bool visible = true;
  bool flyout_takes_focus = false;  // during the 180 ms wait
  bool focus_returns = false;       // during the 180 ms wait
  // The sign alone matters: zero or more fires a resize at the fixed 100 ms mark, whatever the
  // number is.
  std::int64_t resize_during_wait_at = -1;
  bool hides;
};

class MainFocusLoss : public ::testing::TestWithParam<MainFocusCase> {};

TEST_P(MainFocusLoss, HidesOnlyWhenNothingHoldsIt) {
  const auto& c = GetParam();
  ShellFixture f;
  if (c.started_ago_s) f.started_ago(*c.started_ago_s);
  auto main = f.main();
  main->set_visible(c.visible);
  if (c.resized_ago_ms) {
    // Stepping the clock back, firing and stepping forward again leaves a resize stamped in the
    // past. With 399 the stamp is 579 ms old when the wait ends, yet that row expects no hide, so
    // the 400 ms limit has to be applied at the moment focus is lost.
    f.clock.set_now(f.clock.now() - *c.resized_ago_ms);
    f.host().fire("main", Kind::Resized);
    f.clock.set_now(f.clock.now() + *c.resized_ago_ms);
  }
  f.flags().sticky = c.sticky;
  f.flags().keep_open = c.keep_open;
  f.flags().dragging = c.dragging;
  // The flyout is open in all rows, so the plain row also shows that a visible flyout without
  // focus does not keep main up.
  auto flyout = f.host().add_window("flyout", true);

  f.host().fire("main", Kind::Unfocused);
  // The 180 ms wait is split into 100 and 80 so that a row can change focus or resize midway, and
  // an early hide is caught before the rest elapses.
  f.clock.advance(100);
  if (c.flyout_takes_focus) flyout->set_focused(true);
  if (c.focus_returns) main->set_focused(true);
  if (c.resize_during_wait_at >= 0) f.host().fire("main", Kind::Resized);
  EXPECT_EQ(main->is_visible().value(), c.visible) << "nothing may hide before 180 ms";
  f.clock.advance(80);
  EXPECT_EQ(main->is_visible().value(), c.visible && !c.hides);
  if (c.hides) {
    EXPECT_TRUE(f.clock.nothing_pending());
  }
}

// Limits are tested from both sides: a start 2 s ago still protects main and 3 s ago no longer
// does, and likewise for a resize 399 and 400 ms ago. Row names become part of the test names, so
// they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, MainFocusLoss,
    ::testing::Values(
        MainFocusCase{"plain", 10, false, false, false, {}, true, false, false, -1, true},
        MainFocusCase{"no_start_time_no_grace", std::nullopt, false, false, false, {}, true, false, false, -1, true},
        MainFocusCase{"grace_2s", 2, false, false, false, {}, true, false, false, -1, false},
        MainFocusCase{"grace_ends_at_3s", 3, false, false, false, {}, true, false, false, -1, true},
        MainFocusCase{"sticky", 10, true, false, false, {}, true, false, false, -1, false},
        MainFocusCase{"keep_open", 10, false, true, false, {}, true, false, false, -1, false},
        MainFocusCase{"dragging", 10, false, false, true, {}, true, false, false, -1, false},
        MainFocusCase{"resized_399ms_ago", 10, false, false, false, 399, true, false, false, -1, false},
        MainFocusCase{"resized_400ms_ago", 10, false, false, false, 400, true, false, false, -1, true},
        MainFocusCase{"hidden_already", 10, false, false, false, {}, false, false, false, -1, false},
        MainFocusCase{"focus_to_flyout", 10, false, false, false, {}, true, true, false, -1, false},
        MainFocusCase{"focus_came_back", 10, false, false, false, {}, true, false, true, -1, false},
        MainFocusCase{"resized_while_waiting", 10, false, false, false, {}, true, false, false, 100, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(WindowEvents, StartGraceEndsWhenTheClockGoesBackBeforeTheStart) {
  ShellFixture f;
  // The start lies 60 s ahead of the clock, giving an age below zero. That must not pass for a
  // fresh start under 3 s, so main is expected to hide as usual.
  f.app().manage(std::make_shared<AppStartTime>(AppStartTime{static_cast<std::uint64_t>(f.clock.now() / 1000) + 60}));
  f.main()->set_visible(true);
  f.host().fire("main", Kind::Unfocused);
  f.clock.advance(180);
  EXPECT_FALSE(f.main()->is_visible().value());
}

TEST(WindowEvents, DelayedChecksDoNothingOnceTheApplicationHasEnded) {
  // Declared before the fixture because the application keeps a bare pointer to it, and the
  // delayed checks still run on it after the application is gone.
  platform::SystemScheduler real({}, {});  // the program's own threads
  auto f = std::make_unique<ShellFixture>();
  f->started_ago(10);
  f->app().platform().scheduler = &real;
  f->main()->set_visible(true);
  // Weak pointers keep the test from prolonging the windows' lives. Once the fixture is gone,
  // expiry shows that the pending checks have let go of them.
  std::weak_ptr<platform::Window> main = f->main();
  std::weak_ptr<platform::Window> flyout = f->host().add_window("flyout", true);
  f->host().fire("main", Kind::Unfocused);
  f->host().fire("flyout", Kind::Unfocused);
  f.reset();
  // Each check holds its window until it has run; one that reached into
  // the ended application is reported by the sanitizer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Real time has to pass here, since no fake clock drives these checks. The loop ends as soon as
  // both windows are gone, and the deadline turns a check that never finishes into a failure
  // instead of a hang.
  while ((!main.expired() || !flyout.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(main.expired() && flyout.expired());
}

TEST(WindowEvents, FlagSetDuringTheWaitStopsTheHide) {
  // A fresh fixture per flag keeps one flag from masking another. The flag is set after the loss
  // has been fired, so the test passes only if flags are read again when the 180 ms are over.
  for (auto flag : {&AppFlags::sticky, &AppFlags::keep_open, &AppFlags::dragging}) {
    ShellFixture f;
    f.started_ago(10);
    f.main()->set_visible(true);
    f.host().fire("main", Kind::Unfocused);
    (f.flags().*flag).store(true);
    f.clock.advance(180);
    EXPECT_TRUE(f.main()->is_visible().value());
  }
}

TEST(WindowEvents, FocusGainOfAnyWindowClearsDragging) {
  ShellFixture f;
  f.host().add_window("settings");
  f.flags().dragging = true;
  f.host().fire("settings", Kind::Focused);
  EXPECT_FALSE(f.flags().dragging.load());
}

// The first loss happens while pinned and must leave main up, which proves the pin was in force.
// The command then has to clear it, or the second loss would be ignored as well.
TEST(WindowEvents, HideWindowClearsThePinSoTheNextFocusLossHides) {
  ShellFixture f;
  f.started_ago(10);
  auto main = f.main();
  main->set_visible(true);
  f.flags().sticky = true;
  f.host().fire("main", Kind::Unfocused);
  f.clock.advance(200);
  EXPECT_TRUE(main->is_visible().value());
  CommandCall call{f.app(), "hide_window", InvokeArgs{Json::object()}, std::shared_ptr<platform::Window>(main)};
  ASSERT_TRUE(commands::hide_window(call));
  EXPECT_FALSE(f.flags().sticky.load());
  // Main has to be visible again before the second loss, otherwise the final check would pass
  // without the focus rule doing anything.
  main->set_visible(true);
  f.host().fire("main", Kind::Unfocused);
  f.clock.advance(200);
  EXPECT_FALSE(main->is_visible().value());
}

TEST(WindowEvents, SecondaryWindowsNeverHideOnFocusLoss) {
  ShellFixture f;
  f.started_ago(10);
  f.main()->set_visible(true);
  for (const char* label : {"sniper", "history", "updater", "settings", "screen-translate"}) {
    auto w = f.host().add_window(label, true);
    f.host().fire(label, Kind::Unfocused);
    // Looking at the queue right after the event, without moving the clock, shows that no delayed
    // check was even scheduled for these labels.
    EXPECT_TRUE(f.clock.nothing_pending()) << label;
    EXPECT_TRUE(w->is_visible().value());
  }
  EXPECT_TRUE(f.main()->is_visible().value());
}

TEST(WindowEvents, CloseRequestOfMainHidesItAndKeepsItAlive) {
  ShellFixture f;
  f.main()->set_visible(true);
  // The result of fire tells whether the close was held back: true for main, which stays
  // registered but hidden, and false for settings, which the host then no longer knows.
  EXPECT_TRUE(f.host().fire("main", Kind::CloseRequested));
  ASSERT_NE(f.host().get_window("main"), nullptr);
  EXPECT_FALSE(f.main()->is_visible().value());

  f.host().add_window("settings", true);
  EXPECT_FALSE(f.host().fire("settings", Kind::CloseRequested));
  EXPECT_EQ(f.host().get_window("settings"), nullptr);
}

TEST(WindowEvents, DestroyedSecondaryWindowRestoresShortcutsButMainDoesNot) {
  ShellFixture f;
  f.host().add_window("settings");
  f.host().fire("settings", Kind::Destroyed);
  EXPECT_EQ(f.clock.restores(), 1);
  // The count stays at the 1 left by the settings window, so destroying main added nothing.
  f.host().fire("main", Kind::Destroyed);
  EXPECT_EQ(f.clock.restores(), 1);
}

// Recent means less than 400 ms after the stored stamp. A clock that reads earlier than the stamp
// also counts as recent, which is the opposite of the start grace, where a clock set back ends the
// protection.
TEST(WindowEvents, ResizeStoresTheClockAndAClockBefore1970CountsAsRecent) {
  ShellFixture f;
  f.host().fire("main", Kind::Resized);
  EXPECT_EQ(f.flags().focus_debounce_ms.load(), static_cast<std::uint64_t>(f.clock.now()));
  EXPECT_TRUE(resized_recently(f.app(), f.clock.now() + 399));
  EXPECT_FALSE(resized_recently(f.app(), f.clock.now() + 400));
  EXPECT_TRUE(resized_recently(f.app(), f.clock.now() - 5000));  // clock set back
  EXPECT_TRUE(resized_recently(f.app(), -1));
  // With a stored stamp of 0, even a clock of -1 is not recent, so the earlier result for -1
  // depends on a resize having been stored.
  f.flags().focus_debounce_ms = 0;
  EXPECT_FALSE(resized_recently(f.app(), -1));
}

// The last two fields tell what the focus rule itself hides. A flyout closed meanwhile or a main
// hidden from the start is not counted there, and the checks add those cases separately. Rows are
// filled by position here too.
struct FlyoutCase {
  const char* name;
  bool flyout_refocused = false;
  bool flyout_hidden_meanwhile = false;
  const char* focus_goes_to = nullptr;  // a window of ours that has focus after the loss
  bool main_visible = true;
  bool keep_open = false;
  bool sticky = false;
  bool dragging = false;
  bool flyout_hides;
  bool main_hides;
};

class FlyoutFocusLoss : public ::testing::TestWithParam<FlyoutCase> {};

TEST_P(FlyoutFocusLoss, ClosesFlyoutAndMaybeMain) {
  const auto& c = GetParam();
  ShellFixture f;
  f.started_ago(10);
  auto main = f.main();
  main->set_visible(c.main_visible);
  auto flyout = f.host().add_window("flyout", true);
  f.flags().keep_open = c.keep_open;
  f.flags().sticky = c.sticky;
  f.flags().dragging = c.dragging;
  if (c.focus_goes_to) {
    // Main already exists in the fixture and is reused, while a label such as settings has no
    // window yet and gets one.
    auto w = f.host().fake_window(c.focus_goes_to);
    if (!w) w = f.host().add_window(c.focus_goes_to, true);
    w->set_focused(true);
  }
  f.host().fire("flyout", Kind::Unfocused);
  // At 49 ms the flyout must still be open. Changes made now are seen by the check at 50 ms only
  // if it queries the window afresh.
  f.clock.advance(49);
  EXPECT_TRUE(flyout->is_visible().value());
  if (c.flyout_refocused) flyout->set_focused(true);
  if (c.flyout_hidden_meanwhile) flyout->set_visible(false);
  f.clock.advance(1);
  EXPECT_EQ(!flyout->is_visible().value(), c.flyout_hides || c.flyout_hidden_meanwhile);
  EXPECT_EQ(!main->is_visible().value(), c.main_hides || !c.main_visible);
  auto events = f.host().take_events();
  // The event belongs to the hide done by the focus rule: exactly one when that happens, none when
  // the flyout regained focus or was already hidden.
  if (c.flyout_hides) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "flyout-closed");
    EXPECT_EQ(events[0].payload_json, "null");
    EXPECT_EQ(events[0].target, "");
  } else {
    EXPECT_TRUE(events.empty());
  }
}

// The pins sticky and keep_open hold main but not the flyout, which closes regardless. Main also
// stays when focus went to another window of the application, as in to_main and to_settings.
INSTANTIATE_TEST_SUITE_P(
    Rules, FlyoutFocusLoss,
    ::testing::Values(FlyoutCase{"to_other_app", false, false, nullptr, true, false, false, false, true, true},
                      FlyoutCase{"keep_open", false, false, nullptr, true, true, false, false, true, false},
                      FlyoutCase{"sticky", false, false, nullptr, true, false, true, false, true, false},
                      // Dragging and the resize quiet time are not looked at here.
                      FlyoutCase{"dragging_ignored", false, false, nullptr, true, false, false, true, true, true},
                      FlyoutCase{"to_main", false, false, "main", true, false, false, false, true, false},
                      FlyoutCase{"to_settings", false, false, "settings", true, false, false, false, true, false},
                      FlyoutCase{"main_hidden", false, false, nullptr, false, false, false, false, true, false},
                      FlyoutCase{"refocused", true, false, nullptr, true, false, false, false, false, false},
                      FlyoutCase{"closed_meanwhile", false, true, nullptr, true, false, false, false, false, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(WindowEvents, FlyoutClosedByFocusLossKeepsItsPayload) {
  ShellFixture f;
  f.started_ago(10);
  ASSERT_TRUE(show_flyout(f.app(), 10, 10, 100, 100, Json{{"reqId", 7}}));
  auto flyout = f.host().fake_window("flyout");
  // A flyout that has focus when the 50 ms are over stays open, so focus is taken away before the
  // loss is fired.
  flyout->set_focused(false);
  f.host().fire("flyout", Kind::Unfocused);
  f.clock.advance(50);
  EXPECT_FALSE(flyout->is_visible().value());
  EXPECT_EQ(get_flyout_content(f.app()).value(), (Json{{"reqId", 7}}));
}

TEST(WindowEvents, FailedQueriesStopTheRuleSilently) {
  ShellFixture f;
  f.started_ago(10);
  auto main = f.main();
  main->set_visible(true);
  // The failure is used up by this one loss, which then schedules nothing. The next loss queries
  // normally again.
  main->fail_next("is_visible", "gone");
  f.host().fire("main", Kind::Unfocused);
  EXPECT_TRUE(f.clock.nothing_pending());

  // A failed focus query of the flyout during the wait counts as not focused.
  auto flyout = f.host().add_window("flyout", true);
  flyout->fail_next("is_focused", "gone");
  f.host().fire("main", Kind::Unfocused);
  f.clock.advance(180);
  EXPECT_FALSE(main->is_visible().value());

  // A failed hide is ignored.
  main->set_visible(true);
  main->fail_next("hide", "refused");
  f.host().fire("main", Kind::Unfocused);
  f.clock.advance(180);
  EXPECT_TRUE(main->is_visible().value());
}

}  // namespace
}  // namespace qarn
