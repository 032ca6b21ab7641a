/*
 * Drives the tray through a fake service: build_tray hands over the tooltip and menu, after which
 * a test plays icon events and menu picks and looks at the fake host. A left release acts on main
 * at once, the window items leave tasks in the fake scheduler that take effect when a test runs
 * them, and quit is recorded as an exit request. The text for a desktop without a notification
 * area is tested apart from this, from plain values.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_tray.hpp"
#include "support/window_test_support.hpp"
#include "windows/tray.hpp"

namespace qarn {
namespace {

using platform::TrayButtonState;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using platform::TrayMouseButton;

struct TrayFixture : testing::ShellFixture {
  platform::fake::FakeTrayService& tray = desktop().tray;
  // build_tray takes the service from the app's platform, so the fake has to be put there before
  // it is called.
  TrayFixture() { app().platform().tray = &tray; }
  // What the menu items started, kept by the fake scheduler.
  std::size_t tasks() const { return clock.scheduler.pending_tasks(); }
  void run_tasks() { clock.scheduler.run_tasks(); }
  std::vector<std::string> ghost_payloads() {
    std::vector<std::string> out;
    for (const auto& e : host().events())
      if (e.name == "ghost-shown") out.push_back(e.payload_json);
    return out;
  }
};

constexpr TrayIconEvent kLeftUp{TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up};

TEST(Tray, IsBuiltWithTheTooltipAndTheFiveItemsInOrder) {
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  auto d = f.tray.built();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tooltip, "Qarn");
  std::vector<std::pair<std::string, std::string>> items;
  for (auto& i : d->items) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"settings", "Settings"},
                                                                     {"history", "History"},
                                                                     {"capture-screen", "Capture Screen"},
                                                                     {"snipe", "Snipe"},
                                                                     {"quit", "Quit"}}));
}

// A null entry for a shortcut means it works; an object names the shortcut and its error. In the
// last row two shortcuts share one error, which the text gives once, and the third's error follows
// in its own brackets. The hint about starting Qarn again is expected there and not in the first
// row.
TEST(Tray, WithoutAnIconTheLogSaysWhatEachShortcutDoesFromHere) {
  const ShortcutTexts texts{"Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T"};
  const std::string end = ", and without the tray's Quit the program ends only with its process (kill 42)";
  const std::string limit = "keys reach Qarn only while an X11 window has the focus";
  struct Case {
    const char* what;
    Json status;
    std::string said;
  } cases[] = {
      {"every one works", Json{{"summon", nullptr}, {"snipe", nullptr}, {"translateScreen", nullptr}},
       "no notification area on this desktop: the tray icon shows once one starts; until then Ctrl+Alt+Z shows "
       "the main window, Ctrl+Alt+S snipes and Ctrl+Alt+T translates the screen" +
           end},
      {"no status to read", Json(), ""},
      {"X11 windows only, on a Wayland desktop",
       Json{{"summon", {{"shortcut", "Ctrl+Alt+Z"}, {"error", limit}}},
            {"snipe", {{"shortcut", "Ctrl+Alt+S"}, {"error", limit}}},
            {"translateScreen", {{"shortcut", "Ctrl+Alt+T"}, {"error", "the desktop refused it"}}}},
       "no notification area on this desktop: the tray icon shows once one starts; until then Ctrl+Alt+Z shows "
       "the main window only as Settings says, Ctrl+Alt+S snipes only as Settings says and Ctrl+Alt+T translates "
       "the screen only as Settings says (" +
           limit + ") (the desktop refused it); starting Qarn again brings main forward" + end},
  };
  // An empty said stands for the first row's text: a status that is null as a whole is worded as
  // if every shortcut worked.
  for (const auto& c : cases)
    EXPECT_EQ(how_to_reach_text(texts, c.status, 42), c.said.empty() ? how_to_reach_text(texts, cases[0].status, 42)
                                                                      : c.said)
        << c.what;
}

// The service's error text comes through unchanged, while a null service counts as success, so
// having no tray is not treated as a failed step.
TEST(Tray, AFailedBuildFailsTheStepAndNoTrayServiceDoesNot) {
  TrayFixture f;
  f.tray.fail_next_build("no icon");
  auto s = build_tray(f.app());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "no icon");
  f.app().platform().tray = nullptr;
  EXPECT_TRUE(build_tray(f.app()));
}

TEST(Tray, LeftReleaseTogglesMainAndOnlyShowingSendsGhostShown) {
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  auto main = f.main();
  // Starting hidden makes the first click the one that shows main and sends an event; the second
  // hides it, and the event count stays at 1.
  main->set_visible(false);
  ASSERT_TRUE(f.tray.icon_event(kLeftUp));
  EXPECT_TRUE(main->is_visible().value());
  EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{"null"});
  main->clear_calls();
  ASSERT_TRUE(f.tray.icon_event(kLeftUp));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"is_visible", "hide"}));
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_EQ(f.ghost_payloads().size(), 1u);
}

TEST(Tray, EveryOtherIconEventIsIgnored) {
  // Each row differs from kLeftUp in exactly one field, be it the kind, the button or the state,
  // so a handler that skips one of the three comparisons fails here.
  const TrayIconEvent ignored[] = {
      {TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Down},
      {TrayIconEventKind::Click, TrayMouseButton::Right, TrayButtonState::Up},
      {TrayIconEventKind::Click, TrayMouseButton::Middle, TrayButtonState::Up},
      {TrayIconEventKind::DoubleClick, TrayMouseButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Enter, TrayMouseButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Move, TrayMouseButton::Left, TrayButtonState::Up},
      {TrayIconEventKind::Leave, TrayMouseButton::Left, TrayButtonState::Up},
  };
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  f.main()->clear_calls();
  for (const auto& e : ignored) f.tray.icon_event(e);
  EXPECT_TRUE(f.main()->calls().empty());
  EXPECT_TRUE(f.ghost_payloads().empty());
}

TEST(Tray, AFailedVisibilityQuestionCountsAsHidden) {
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  // main really is visible here: a proper answer would lead to hide, so the show expected below
  // proves that the failed question was read as hidden.
  f.main()->set_visible(true);
  f.main()->fail_next("is_visible", "gone away");
  f.tray.icon_event(kLeftUp);
  // Asked again before the placement; failing again, it is not moved.
  EXPECT_EQ(f.main()->calls(), (std::vector<std::string>{"is_visible", "is_visible", "show", "set_focus"}));
  EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{"null"});
}

// Ids are matched exactly: "Quit", "quit " and the empty id start no task and ask for no exit.
TEST(Tray, MenuItemsOpenTheirWindowsAndQuitExitsWithZero) {
  struct Case {
    const char* id;
    const char* window;  // shown afterwards; null: none
  } cases[] = {
      {"settings", "settings"}, {"history", "history"}, {"snipe", "sniper"}, {"capture-screen", "screen-translate"},
      {"Quit", nullptr},        {"quit ", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TrayFixture f;
    ASSERT_TRUE(build_tray(f.app()));
    f.tray.pick(c.id);
    EXPECT_EQ(f.tasks(), c.window ? 1u : 0u);
    f.run_tasks();
    if (c.window) {
      auto w = f.host().fake_window(c.window);
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(w->is_visible().value());
    }
    EXPECT_TRUE(f.host().app_requests().empty());
  }
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  // Quit does not wait for the scheduler: the request is there without run_tasks, and the fake
  // host records it instead of ending the process.
  f.tray.pick("quit");
  EXPECT_EQ(f.host().app_requests(), std::vector<std::string>{"exit 0"});
}

// Both picks are queued before either runs, so the second task meets the window the first one
// made: two tasks, one creation, and the window stays visible rather than being toggled.
TEST(Tray, SettingsTwiceStartsTwoTasksAndOneWindow) {
  TrayFixture f;
  ASSERT_TRUE(build_tray(f.app()));
  f.tray.pick("settings");
  f.tray.pick("settings");
  EXPECT_EQ(f.tasks(), 2u);
  f.run_tasks();
  EXPECT_EQ(f.host().created().size(), 1u);
  EXPECT_TRUE(f.host().fake_window("settings")->is_visible().value());
}

}  // namespace
}  // namespace qarn
