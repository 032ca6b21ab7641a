/*
 * Drives the shell's window commands against a test host whose windows, displays, pointer and
 * clock the tests control. A command usually goes by name through the dispatcher on behalf of a
 * chosen window; a few functions are called directly. The tests then compare the answer with the
 * state left behind: flags, visibility, focus, position, recorded window calls and emitted events.
 * That state hangs off a ShellFixture, so a fresh one per test or table row keeps cases
 * independent. Reading events empties the queue, so a step whose events matter alone needs the
 * earlier ones taken first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "bridge/command_table.hpp"
#include "support/await_answer.hpp"
#include "support/window_test_support.hpp"
#include "windows/window_commands.hpp"

namespace qarn {
namespace {

using testing::ShellFixture;

// Runs one command through the real dispatcher from the window with label.
Answer call(ShellFixture& f, const std::string& cmd, const std::string& from = "main", Json args = Json::object()) {
  // The label only selects the calling window. When no window has that label, get_window gives
  // null and the command runs without a caller, which the test that closes main relies on.
  return testing::call_command(f.app(), cmd, std::move(args), f.host().get_window(from));
}

// Takes the pending events out of the host and flattens each to a string: a targeted event becomes
// "name@target", an untargeted one just "name". Comparing with a bare name therefore also checks
// that the event was addressed to no particular window.
std::vector<std::string> event_names(ShellFixture& f) {
  std::vector<std::string> out;
  for (auto& e : f.host().take_events()) out.push_back(e.target.empty() ? e.name : e.name + "@" + e.target);
  return out;
}

TEST(WindowCommands, StickyToggleAndHideClearsIt) {
  ShellFixture f;
  EXPECT_EQ(call(f, "get_sticky_state").value(), false);
  EXPECT_EQ(call(f, "toggle_sticky").value(), true);
  EXPECT_EQ(call(f, "toggle_sticky").value(), false);
  // The third toggle leaves the flag true, so the hide below has something to clear.
  EXPECT_EQ(call(f, "toggle_sticky").value(), true);
  f.host().add_window("history", true);
  f.flags().dragging = true;
  // The command acts on the window that sent it: called from history, it hides history, yet it
  // also resets the app-wide sticky and dragging flags.
  EXPECT_EQ(call(f, "hide_window", "history").value(), nullptr);
  EXPECT_EQ(call(f, "get_sticky_state").value(), false);
  EXPECT_FALSE(f.flags().dragging.load());
  EXPECT_FALSE(f.host().fake_window("history")->is_visible().value());
}

TEST(WindowCommands, CallingWindowFailuresAreAnswered) {
  struct Case {
    const char* cmd;
    // Name of the window operation the command ends in, as fail_next expects it. Note that
    // close_window maps to destroy.
    const char* op;
  } cases[] = {{"hide_window", "hide"},
               {"minimize_window", "minimize"},
               {"close_window", "destroy"},
               {"start_drag", "start_dragging"}};
  for (const auto& c : cases) {
    ShellFixture f;
    f.flags().sticky = true;
    f.main()->fail_next(c.op, "window is gone");
    auto r = call(f, c.cmd);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error().text, "window is gone");
    // For start_drag this means a drag that could not begin must not leave the flag set, since no
    // later focus gain could be counted on to clear it.
    EXPECT_FALSE(f.flags().dragging.load()) << c.cmd;
    // Hiding drops the pin even when the hide itself fails. The other commands make no promise
    // about it here.
    if (std::string(c.cmd) == "hide_window") {
      EXPECT_FALSE(f.flags().sticky.load());
    }
  }
}

TEST(WindowCommands, StartDragKeepsTheFlagUntilAFocusGain) {
  ShellFixture f;
  EXPECT_EQ(call(f, "start_drag").value(), nullptr);
  EXPECT_TRUE(f.flags().dragging.load());
  // A successful start_drag answers at once while the flag stays up; the focus event delivered by
  // the host is what ends the drag.
  f.host().fire("main", platform::WindowEvent::Kind::Focused);
  EXPECT_FALSE(f.flags().dragging.load());
}

TEST(WindowCommands, CloseWindowDestroysWithoutACloseRequest) {
  ShellFixture f;
  EXPECT_EQ(call(f, "close_window").value(), nullptr);
  EXPECT_EQ(f.host().get_window("main"), nullptr);
  // Afterwards every step on main is skipped.
  EXPECT_EQ(call(f, "show_main_window", "settings").value(), nullptr);
  // No settings window was added, so caller and main are both absent; the command must still
  // answer with success.
  EXPECT_EQ(call(f, "open_updater", "settings").value(), nullptr);
  // Nothing is asserted: the call only has to return with main gone.
  commands::apply_main_always_on_top(f.app(), false);
}

TEST(WindowCommands, ShowMainWindowObeysTheLaunchFlag) {
  ShellFixture f;
  f.flags().show_on_ready = false;
  // With the flag down the command still answers success, so the answer alone does not tell
  // whether main was shown.
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_FALSE(f.main()->is_visible().value());
  f.flags().show_on_ready = true;
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_TRUE(f.main()->is_visible().value());
  EXPECT_TRUE(f.main()->is_focused().value());
}

TEST(WindowCommands, OpeningCommandsShowFocusAndAnnounce) {
  struct Case {
    const char* cmd;
    const char* label;
    std::vector<std::string> events;
    // Whether main, visible beforehand, must be hidden once the command has answered.
    bool hides_main;
    // Expected number of warmups started by the command; only the rows that lead to a capture
    // expect one.
    int warmups;
  } cases[] = {
      // Ours are never in the picture a snipe reads.
      {"start_snipe", "sniper", {"snipe-start"}, true, 1},
      {"choose_snipe_capture", "sniper", {"snipe-start"}, true, 1},
      {"start_screen_capture_choice", "screen-translate", {"screen-capture-choice-start"}, true, 1},
      {"open_updater", "updater", {"trigger-update-check"}, true, 0},
      // main stays above others: it steps aside for a window opened from it.
      {"open_history", "history", {}, true, 0},
      {"open_settings", "settings", {}, true, 0},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    // Main has to be up first, otherwise the check that it was hidden would pass without the
    // command doing anything.
    f.main()->set_visible(true);
    f.flags().sticky = true;
    EXPECT_EQ(call(f, c.cmd).value(), nullptr) << c.cmd;
    auto w = f.host().fake_window(c.label);
    ASSERT_NE(w, nullptr) << c.cmd;
    EXPECT_TRUE(w->is_visible().value());
    EXPECT_TRUE(w->is_focused().value());
    EXPECT_EQ(event_names(f), c.events) << c.cmd;
    EXPECT_EQ(!f.main()->is_visible().value(), c.hides_main) << c.cmd;
    EXPECT_TRUE(f.flags().sticky.load()) << "the pin stays: " << c.cmd;
    EXPECT_EQ(f.warmups.load(), c.warmups) << c.cmd;
  }
}

TEST(WindowCommands, WindowsAboveStepAsideForTheOneOpened) {
  // History sits above Settings' layer: left up, it would cover Settings.
  struct Case {
    const char* cmd;
    const char* label;
    bool hides_history;
  } cases[] = {{"open_settings", "settings", true}, {"open_history", "history", false}};
  // History is visible at the start of both rows. Opening settings hides it, while opening history
  // must not hide the very window being asked for.
  for (const auto& c : cases) {
    ShellFixture f;
    auto history = f.host().add_window("history", true);
    EXPECT_EQ(call(f, c.cmd).value(), nullptr) << c.cmd;
    EXPECT_EQ(!history->is_visible().value(), c.hides_history) << c.cmd;
    EXPECT_TRUE(f.host().fake_window(c.label)->is_focused().value()) << c.cmd;
  }
}

// A window made for the ask shows once its page has its view, so that no
// click reaches it before its page can take it; a page that never draws it
// still gets its window after four seconds.
TEST(WindowCommands, HistoryAndSettingsShowOnceTheirPageHasItsView) {
  using namespace std::chrono_literals;
  struct Case {
    const char* cmd;
    const char* label;
    std::optional<bool> answer;  // the page's view: there, not yet, never answers
    // Loop time at which the page starts reporting its view. It is compared for equality, so it
    // must be a multiple of the 40 ms step; 10s lies past the end of the loop and so never
    // happens.
    std::chrono::milliseconds view_after;
    // Earliest time the window may appear. The 4000ms rows are those where only the upper bound on
    // the wait can bring it up.
    std::chrono::milliseconds shown_after;
  } cases[] = {
      {"open_history", "history", true, 0ms, 0ms},
      {"open_history", "history", false, 400ms, 400ms},
      {"open_settings", "settings", false, 1000ms, 1000ms},
      {"open_history", "history", false, 10s, 4000ms},
      {"open_history", "history", std::nullopt, 10s, 4000ms},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    f.host().set_view_answer(c.label, c.answer);
    ASSERT_EQ(call(f, c.cmd).value(), nullptr) << c.cmd;
    auto w = f.host().fake_window(c.label);
    ASSERT_NE(w, nullptr);
    std::chrono::milliseconds t{0};
    // Time moves only through advance, so t counts simulated time. In the 400ms row the answer
    // turns true at t = 400, the scheduler then runs 40 ms, and a window shown in that step ends
    // the loop at t = 440, inside the accepted 400 to 480.
    for (; t < 5s && !w->is_visible().value(); t += 40ms) {
      if (t == c.view_after) f.host().set_view_answer(c.label, true);
      f.clock.scheduler.advance(40ms);
    }
    // A page ready from the start has no delay to measure, so for that row the time bounds are
    // neutralised and only the visibility and focus checks count.
    if (c.shown_after == 0ms) t = 0ms;
    EXPECT_TRUE(w->is_visible().value()) << c.cmd;
    EXPECT_GE(t, c.shown_after) << c.cmd << ": shown before its page had its view";
    EXPECT_LE(t, c.shown_after + 80ms) << c.cmd << ": shown late";
    EXPECT_TRUE(w->is_focused().value()) << c.cmd;
    // Shown once: the longest wait does not show it again.
    w->clear_calls();
    // Five seconds outlasts the four second bound, so a leftover timer would fire here and show up
    // in the cleared call list.
    f.clock.scheduler.advance(5s);
    EXPECT_EQ(w->calls(), std::vector<std::string>{}) << c.cmd;
  }
}

TEST(WindowCommands, MainShownAfterAnOfferLeavesTheOfferInFront) {
  ShellFixture f;
  EXPECT_EQ(call(f, "open_updater").value(), nullptr);
  auto updater = f.host().fake_window("updater");
  updater->clear_calls();
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_TRUE(f.main()->is_visible().value());
  auto calls = updater->calls();
  // Must stop the test when it fails: with fewer than two calls, the unsigned size() - 2 below
  // would wrap around and index out of range.
  ASSERT_GE(calls.size(), 2u);
  // Showing main has to raise the updater again as its last act, show before focus, or main would
  // cover the offer.
  EXPECT_EQ(calls[calls.size() - 2], "show");
  EXPECT_EQ(calls.back(), "set_focus");
}

TEST(WindowCommands, HiddenMainOpensOnThePointersDisplayUntilTheUserDragsIt) {
  ShellFixture f;
  f.screen().set_displays({{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}});
  // x = 2500 lies on the right display, which spans 1920 to 3839.
  f.screen().set_pointer(platform::ScreenPoint{2500, 300});
  f.flags().show_on_ready = true;
  const auto size = f.main()->size();
  // Centre of the right display: its left edge plus half the space left over. A window 800 wide
  // would get x = 1920 + (1920 - 800) / 2 = 2480.
  const platform::PhysicalPosition centred{static_cast<std::int32_t>(1920 + (1920 - size.width) / 2),
                                           static_cast<std::int32_t>((1080 - size.height) / 2)};
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_EQ(f.main()->position(), centred);
  // Already up: summoning from the other display leaves it where it is.
  f.screen().set_pointer(platform::ScreenPoint{100, 100});
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_EQ(f.main()->position(), centred);
  // Dragged by the user: it stays where they put it.
  EXPECT_EQ(call(f, "start_drag").value(), nullptr);
  (void)f.main()->set_position({40, 50});
  (void)f.main()->hide();
  // The pointer is still at 100,100 on the left display and main is hidden again, so without the
  // earlier drag this show would centre it there.
  EXPECT_EQ(call(f, "show_main_window").value(), nullptr);
  EXPECT_EQ(f.main()->position(), (platform::PhysicalPosition{40, 50}));
}

// A later launch brings main up as a start does: once its page has drawn
// (a launch at the start comes before that), on the display that holds the
// pointer, focused, also after a start with --minimized; a page that never
// draws still brings it up after the bound.
TEST(WindowCommands, ALaunchShowsMainAsAStartDoes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::optional<bool> answer;  // main's view: there, not yet, never answers
    std::chrono::milliseconds view_after, shown_after;
  } cases[] = {
      {"page drawn", true, 0ms, 0ms},
      {"page drawn 400 ms after the launch", false, 400ms, 400ms},
      {"page that never answers", std::nullopt, 10s, 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellFixture f;
    // The same flag makes show_main_window leave main hidden; a launch has to show it regardless.
    f.flags().show_on_ready = false;
    f.screen().set_displays({{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}});
    f.screen().set_pointer(platform::ScreenPoint{2500, 300});
    f.host().set_view_answer("main", c.answer);
    commands::show_main_for_launch(f.app());
    std::chrono::milliseconds t{0};
    for (; t < 5s && !f.main()->is_visible().value(); t += 40ms) {
      // Same stepping as in the history and settings test: the time must be a multiple of 40 ms to
      // be hit, and 10s is never reached.
      if (t == c.view_after) f.host().set_view_answer("main", true);
      f.clock.scheduler.advance(40ms);
    }
    if (c.shown_after == 0ms) t = 0ms;
    EXPECT_TRUE(f.main()->is_visible().value());
    EXPECT_GE(t, c.shown_after) << "shown before its page had drawn";
    EXPECT_LE(t, c.shown_after + 80ms) << "shown late";
    EXPECT_TRUE(f.main()->is_focused().value());
    // 1920 is the left edge of the right display, where the pointer is.
    EXPECT_GE(f.main()->position().x, 1920) << "away from the display that holds the pointer";
  }
}

// The other windows step aside before the updater is created, and a failed creation does not bring
// them back. The update event must not go out, as no window exists to receive it.
TEST(WindowCommands, OpenUpdaterFailureLeavesWindowsHiddenAndSendsNothing) {
  ShellFixture f;
  f.main()->set_visible(true);
  auto settings = f.host().add_window("settings", true);
  auto history = f.host().add_window("history", true);
  f.host().fail_next_create("out of memory");
  auto r = call(f, "open_updater");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "create window 'updater': out of memory");
  EXPECT_FALSE(f.main()->is_visible().value());
  EXPECT_FALSE(settings->is_visible().value());
  EXPECT_FALSE(history->is_visible().value());
  EXPECT_TRUE(event_names(f).empty());
}

// Unlike the updater, a failed creation here must end with main still visible, and no warmup may
// have been started.
TEST(WindowCommands, ScreenCaptureChoiceFailureLeavesMainAsItWas) {
  ShellFixture f;
  f.main()->set_visible(true);
  f.host().fail_next_create("nope");
  auto r = call(f, "start_screen_capture_choice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "create window 'screen-translate': nope");
  EXPECT_TRUE(f.main()->is_visible().value());
  EXPECT_EQ(f.warmups.load(), 0);
}

TEST(WindowCommands, StartSnipeTwiceReusesTheWindow) {
  ShellFixture f;
  ASSERT_TRUE(call(f, "start_snipe"));
  ASSERT_TRUE(call(f, "start_snipe"));
  // The fixture's own main is not counted in created(), so one entry means the second call found
  // the existing sniper window. The event and the warmup still happen on each call.
  EXPECT_EQ(f.host().created().size(), 1u);
  EXPECT_EQ(event_names(f), (std::vector<std::string>{"snipe-start", "snipe-start"}));
  EXPECT_EQ(f.warmups.load(), 2);
}

// Without a compositor the screen under ours is drawn again once ours are
// off it and before the overlay's picture is taken; with one, nothing waits.
// The overlay's picture is taken once the screen shows what was under ours:
// drawn again by the windows under them, or composed without them.
TEST(WindowCommands, AnOverlaysPictureWaitsForTheScreenWithoutOurs) {
  for (const bool compositor : {false, true}) {
    SCOPED_TRACE(compositor);
    ShellFixture f;
    f.screen().set_compositor(compositor);
    ASSERT_TRUE(f.main()->show());
    ASSERT_TRUE(commands::open_sniper(f.app(), f.main()));
    EXPECT_FALSE(f.main()->is_visible().value());
    const auto calls = f.screen().calls();
    // Order is checked by searching for the capture only from the flush onwards; a capture taken
    // solely before it would not be found. The expectation is the same with and without a
    // compositor.
    const auto flush = std::find(calls.begin(), calls.end(), "flush_compositor");
    ASSERT_NE(flush, calls.end());
    EXPECT_NE(std::find(flush, calls.end(), "capture 1920x1080@0,0"), calls.end())
        << "the picture comes after the redraw";
  }
}

TEST(WindowCommands, RestartNeverAnswers) {
  ShellFixture f;
  // The helper call() needs an answer to return, so the invocation is built by hand here and
  // await_answer reports an empty result when the responder is never used.
  auto answer = testing::await_answer(f.app(), [&](std::shared_ptr<Responder> r) {
    invoke_command(f.app(), Invocation{"restart_app", Json::object(), f.host().get_window("main"), std::move(r)});
  });
  EXPECT_FALSE(answer) << "restart_app answered";
  EXPECT_EQ(f.host().app_requests(), (std::vector<std::string>{"restart"}));
}

TEST(WindowCommands, AlwaysOnTopOfMain) {
  ShellFixture f;
  commands::apply_main_always_on_top(f.app(), true);
  EXPECT_TRUE(f.main()->always_on_top());
  commands::apply_main_always_on_top(f.app(), false);
  EXPECT_FALSE(f.main()->always_on_top());
}

// ---- flyout -------------------------------------------------------------------

TEST(Flyout, PlacementAsATable) {
  std::vector<platform::Monitor> two = {{"a", {0, 0}, {1920, 1080}, 1, true}, {"b", {1920, 0}, {1280, 1024}, 1, false}};
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    // Expected top-left corner after clamping. The first row sits on monitor a: x is limited to
    // 1920 - 300 = 1620 and y to 1080 - 200 = 880. At 3100,1000 monitor b applies: 1920 + 1280 -
    // 300 = 2900 and 1024 - 200 = 824.
    platform::PhysicalPosition want;
  } cases[] = {
      {1800, 1000, 300, 200, {1620, 880}}, {-50, 10, 300, 200, {0, 10}},     {700, 5, 2500, 100, {0, 5}},
      {3100, 1000, 300, 200, {2900, 824}}, {-5000, -5000, 300, 200, {0, 0}}, {1900, 1070, 10, 10, {1900, 1070}},
      {100, 100, 100, 2000, {100, 0}},
  };
  // A flyout larger than its monitor is pinned to the left or top edge, so 2500 wide gives x = 0
  // rather than a negative value. A point off both monitors lands on a. The 10x10 row ends exactly
  // at 1080 and is left alone.
  for (const auto& c : cases) {
    auto got = clamp_flyout_position(two, c.x, c.y, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.x << "," << c.y;
  }
  // With no monitors there is nothing to clamp to, so the position comes back unchanged, even when
  // negative.
  EXPECT_EQ(clamp_flyout_position({}, -7, 9, 10, 10), (platform::PhysicalPosition{-7, 9}));
}

TEST(Flyout, ShowKeepsThePayloadAndTellsOnlyTheFlyout) {
  ShellFixture f;
  EXPECT_EQ(call(f, "get_flyout_content").value(), nullptr);
  Json args = {{"x", 1800}, {"y", 1000}, {"width", 300}, {"height", 200}, {"payload", {{"reqId", "r1"}}}};
  EXPECT_EQ(call(f, "show_flyout", "main", args).value(), nullptr);
  auto fly = f.host().fake_window("flyout");
  // Requested at 1800,1000, the flyout is moved so that 300x200 fits on a 1920x1080 display.
  EXPECT_EQ(fly->position(), (platform::PhysicalPosition{1620, 880}));
  EXPECT_EQ(fly->size(), (platform::PhysicalSize{300, 200}));
  EXPECT_TRUE(fly->is_visible().value());
  auto events = f.host().take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "flyout-content");
  EXPECT_EQ(events[0].target, "flyout");
  EXPECT_EQ(events[0].payload_json, R"({"reqId":"r1"})");
  EXPECT_EQ(call(f, "get_flyout_content").value(), (Json{{"reqId", "r1"}}));
  // Asked twice on purpose: reading the payload must not consume it.
  EXPECT_EQ(call(f, "get_flyout_content").value(), (Json{{"reqId", "r1"}}));

  EXPECT_EQ(call(f, "hide_flyout").value(), nullptr);
  EXPECT_FALSE(fly->is_visible().value());
  // Hiding drops the payload, so the answer is null again as before the first show.
  EXPECT_EQ(call(f, "get_flyout_content").value(), nullptr);
  EXPECT_EQ(event_names(f), (std::vector<std::string>{"flyout-closed"}));
}

TEST(Flyout, NullPayloadCountsAsPresent) {
  ShellFixture f;
  Json args = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"payload", nullptr}};
  ASSERT_TRUE(call(f, "show_flyout", "main", args));
  auto events = f.host().take_events();
  ASSERT_EQ(events.size(), 1u);
  // An explicit JSON null is a valid payload, not a missing argument: the command succeeds and the
  // event carries the text "null".
  EXPECT_EQ(events[0].payload_json, "null");
}

TEST(Flyout, FailedSizeOrMoveLeavesThePayload) {
  ShellFixture f;
  Json first = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"payload", "old"}};
  ASSERT_TRUE(call(f, "show_flyout", "main", first));
  // Drops the event of the successful first show, so the emptiness check in the loop sees only
  // what the refused calls emit.
  f.host().take_events();
  // Operation names include their arguments, so these strings must match the size and position in
  // the request below, or the injected failure would not apply.
  for (const char* op : {"set_size 20x20", "set_position 5,5"}) {
    f.host().fake_window("flyout")->fail_next(op, std::string(op) + " refused");
    Json next = {{"x", 5}, {"y", 5}, {"width", 20}, {"height", 20}, {"payload", "new"}};
    auto r = call(f, "show_flyout", "main", next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string(op) + " refused");
    // The new payload may replace the old one only after both sizing and moving have succeeded.
    EXPECT_EQ(call(f, "get_flyout_content").value(), "old");
    EXPECT_TRUE(f.host().take_events().empty());
  }
}

// Hiding is harmless to repeat: it succeeds without a window and still announces the closing.
TEST(Flyout, HideWithoutAFlyoutCreatesNothing) {
  ShellFixture f;
  EXPECT_EQ(call(f, "hide_flyout").value(), nullptr);
  EXPECT_EQ(f.host().get_window("flyout"), nullptr);
  EXPECT_EQ(event_names(f), (std::vector<std::string>{"flyout-closed"}));
}

// Two fixtures alive at once show that flags and payload belong to the application object; state
// kept in globals would leak from a to b.
TEST(WindowCommands, EachApplicationHasItsOwnFlagsAndFlyoutPayload) {
  ShellFixture a, b;
  ASSERT_EQ(call(a, "toggle_sticky").value(), true);
  EXPECT_EQ(call(b, "get_sticky_state").value(), false);
  ASSERT_TRUE(
      call(a, "show_flyout", "main", Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(call(a, "get_flyout_content").value(), (Json{{"n", 1}}));
  EXPECT_EQ(call(b, "get_flyout_content").value(), nullptr);
}

}  // namespace
}  // namespace qarn
