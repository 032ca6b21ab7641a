/*
 * Runs the selection grab with fake keys, clipboard, windows and pauses, while the fixture plays
 * the application that owns the selection. Without a primary selection reader the grab empties the
 * clipboard, sends Ctrl+C, polls for the copied text and sends it, trimmed, to main in a
 * ghost-shown event; if nothing but blanks arrives, it puts the earlier text back. With a reader,
 * the copy runs only when nobody owns the selection and no terminal is in front. Two tests with
 * threads check that grabs of one application take turns and those of two do not.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "input/selection_grab.hpp"
#include "platform/fake/fake_selection.hpp"
#include "shortcut_test_support.hpp"

namespace qarn {
namespace {

// A hidden main that the user never placed is centred on the pointer's
// display (the fake's one 1920x1080 display) before it shows.
const std::vector<std::string> kMainShownCentred{"is_visible", "outer_size", "set_position 560,240", "show",
                                                 "set_focus"};

using namespace std::chrono_literals;
using platform::KeyDirection;

// The application in front: Ctrl+C copies its selection, if it has one.
struct GrabFixture : testing::ShortcutFixture {
  // What Ctrl+C puts on the clipboard; nullopt leaves the clipboard as it is.
  std::optional<std::string> selection;
  std::optional<std::string> clipboard_at_copy;
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;

  GrabFixture() {
    harness.clipboard().set_text("old");
    keys.on_step([this](std::uint16_t vk, KeyDirection d, const std::set<std::uint16_t>& held) {
      // Only a click of C while Control is down counts as a copy, so keys sent in a wrong order
      // copy nothing.
      if (vk != platform::kVkC || d != KeyDirection::Click || !held.count(platform::kVkControl)) return;
      clipboard_at_copy = harness.clipboard().read_clipboard_text().value_or("<no text>");
      if (selection) harness.clipboard().set_text(*selection);
    });
    scheduler.on_sleep([this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(d);
      return true;
    });
  }

  std::vector<std::string> ghost_payloads() {
    std::vector<std::string> out;
    for (const auto& e : harness.windows().events()) {
      if (e.name == "ghost-shown") out.push_back(e.payload_json);
    }
    return out;
  }
  std::string clipboard() { return harness.clipboard().read_clipboard_text().value_or("<no text>"); }
};

// Modifiers still down from the shortcut would turn Ctrl+C into another combination, so they are
// released first; Control (0x11) then goes down before C (0x43) and up after it.
const std::vector<std::string> kKeySteps = {"wait-released", "release 0x11", "release 0x12",
                                            "release 0x10",  "release 0x5b", "press 0x11",
                                            "click 0x43",    "release 0x11", "release-held"};

TEST(SelectionGrab, CopiedSelectionIsShownTrimmedAndStaysOnTheClipboard) {
  GrabFixture f;
  f.selection = "  hello \n";
  selection_grab_thread(f.app());

  EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{"\"hello\""});
  EXPECT_EQ(f.clipboard(), "  hello \n");
  EXPECT_EQ(f.clipboard_at_copy, "");  // emptied before the copy
  // The one write is the emptying: texts put there by set_text are not recorded, and a successful
  // grab restores nothing.
  EXPECT_EQ(f.harness.clipboard().writes(), std::vector<std::string>{""});
  EXPECT_EQ(f.keys.steps(), kKeySteps);
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 10ms}));
  auto calls = f.harness.windows().fake_window("main")->calls();
  EXPECT_EQ(calls, kMainShownCentred);
}

TEST(SelectionGrab, NothingCopiedRestoresThePreviousTextAfterTwentyPolls) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: a picture, no text
    std::optional<std::string> selection;
    std::string restored;
  };
  // Only text can be put back: a picture is lost to the emptying and leaves an empty text. A blank
  // selection counts as no selection.
  const Case cases[] = {
      {"no selection", "old", std::nullopt, "old"},
      {"blank selection", "old", " \n\t", "old"},
      {"picture before", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrabFixture f;
    if (c.before) {
      f.harness.clipboard().set_text(*c.before);
    } else {
      f.harness.clipboard().set_non_text();
    }
    f.selection = c.selection;
    selection_grab_thread(f.app());
    EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{"\"\""});
    EXPECT_EQ(f.clipboard(), c.restored);
    EXPECT_EQ(f.harness.clipboard().writes(), (std::vector<std::string>{"", c.restored}));
    // Two fixed pauses and twenty polls of 10 ms: 10 + 20 + 200 = 230 ms are asked for before the
    // grab gives up.
    ASSERT_EQ(f.sleeps.size(), 22u);
    EXPECT_EQ(f.sleeps[0], 10ms);
    EXPECT_EQ(f.sleeps[1], 20ms);
    for (std::size_t i = 2; i < f.sleeps.size(); ++i) EXPECT_EQ(f.sleeps[i], 10ms);
  }
}

TEST(SelectionGrab, FailuresAreDroppedAndTheWindowStillShows) {
  GrabFixture f;
  // Each failure hits a different step: releasing Alt, emptying the clipboard, showing main. The
  // steps after it still run, down to set_focus.
  f.keys.fail_key(platform::kVkAlt, "no such key");
  f.harness.clipboard().fail_next_write("clipboard busy");
  f.selection = "word";
  f.harness.windows().fake_window("main")->fail_next("show", "cannot show");
  selection_grab_thread(f.app());
  // The empty write failed, so the copy still found the selection.
  EXPECT_EQ(f.clipboard_at_copy, "old");
  EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{"\"word\""});
  EXPECT_EQ(f.harness.windows().fake_window("main")->calls(), kMainShownCentred);
}

TEST(SelectionGrab, WithoutMainNothingIsShownButTheClipboardIsRestored) {
  GrabFixture f;
  f.harness.windows().remove_window("main");
  selection_grab_thread(f.app());
  EXPECT_TRUE(f.ghost_payloads().empty());
  EXPECT_EQ(f.harness.clipboard().writes(), (std::vector<std::string>{"", "old"}));
}

TEST(SelectionGrab, OverlappingGrabsRunOneAfterTheOther) {
  GrabFixture f;
  std::mutex m;
  std::vector<std::thread::id> order;
  f.scheduler.on_sleep([&](std::chrono::milliseconds) {
    {
      std::lock_guard lock(m);
      order.push_back(std::this_thread::get_id());
    }
    // A real pause gives the other thread time to cut in if nothing kept it out.
    std::this_thread::sleep_for(1ms);
    return true;
  });
  std::thread a([&] { selection_grab_thread(f.app()); });
  std::thread b([&] { selection_grab_thread(f.app()); });
  a.join();
  b.join();
  // Nothing is copied, so each grab makes all 22 pauses, 44 for the two.
  ASSERT_EQ(order.size(), 44u);
  int switches = 0;
  for (std::size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
  // One switch means that all pauses of one thread came before the first of the other.
  EXPECT_EQ(switches, 1);
  // Each grab restored what it found: the second one found "old" again.
  EXPECT_EQ(f.clipboard(), "old");
}

TEST(SelectionGrab, AnotherApplicationsGrabDoesNotWaitForThisOne) {
  GrabFixture held, other;
  std::promise<void> entered, release;
  auto release_seen = release.get_future().share();
  held.scheduler.on_sleep([&, first = true](std::chrono::milliseconds) mutable {
    // Only the first pause blocks; a second set_value on the same promise would throw.
    if (!std::exchange(first, false)) return true;
    entered.set_value();
    release_seen.wait();
    return true;
  });
  std::thread a([&] { selection_grab_thread(held.app()); });
  entered.get_future().wait();
  auto b = std::async(std::launch::async, [&] { selection_grab_thread(other.app()); });
  // The limit turns a grab that waits for the held one into a failed test instead of a hang.
  const bool finished = b.wait_for(30s) == std::future_status::ready;
  // Must come before the join, as the held thread waits for it, and before b goes out of scope,
  // since a future from std::async waits for its task.
  release.set_value();
  a.join();
  EXPECT_TRUE(finished);
}

TEST(SelectionGrab, ThePrimarySelectionIsReadWithoutKeysOrClipboard) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;  // nullopt: nobody owns it
    const char* failure;                 // the owner gives no text
    bool terminal;
    std::string shown;
    bool copied;  // the simulated copy ran
  };
  // An owner settles the matter: its text is shown, and a blank or failed read shows an empty one
  // with no copy. With no owner, Ctrl+C is sent, except to a terminal, where it would usually
  // interrupt the running program.
  const Case cases[] = {
      {"selected text", "  hello \n", nullptr, false, "\"hello\"", false},
      {"selected in a terminal", "ls -l", nullptr, true, "\"ls -l\"", false},
      {"blank selection", " \t", nullptr, false, "\"\"", false},
      {"owner gives no text", "", "selection: its owner offers no text", false, "\"\"", false},
      {"no owner, terminal in front", std::nullopt, nullptr, true, "\"\"", false},
      {"no owner elsewhere", std::nullopt, nullptr, false, "\"copied\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrabFixture f;
    platform::fake::FakeSelectionReader& selection = f.harness.desktop().selection;
    selection.set_primary(c.primary);
    if (c.failure) selection.fail_primary(c.failure);
    selection.set_terminal_focused(c.terminal);
    f.app().platform().selection = &selection;
    f.selection = "copied";
    selection_grab_thread(f.app());
    EXPECT_EQ(f.ghost_payloads(), std::vector<std::string>{c.shown});
    EXPECT_EQ(selection.limits(), std::vector<std::chrono::milliseconds>{200ms});
    EXPECT_EQ(f.harness.windows().fake_window("main")->calls(), kMainShownCentred);
    if (c.copied) {
      EXPECT_EQ(f.keys.steps(), kKeySteps);
    } else {
      EXPECT_TRUE(f.keys.steps().empty());
      EXPECT_TRUE(f.harness.clipboard().writes().empty());
      EXPECT_EQ(f.clipboard(), "old");
    }
  }
}

// A shared beginning is not enough: the pair st and st-256color is a terminal, stellarium is not.
// A window with empty names is not one either.
TEST(SelectionGrab, TerminalsAreKnownByTheirWindowClass) {
  struct Case {
    const char* instance;
    const char* class_name;
    bool terminal;
  } cases[] = {
      {"xterm", "XTerm", true},
      {"urxvt", "URxvt", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"konsole", "konsole", true},
      {"Alacritty", "Alacritty", true},
      {"kitty", "kitty", true},
      {"st", "st-256color", true},
      {"org.gnome.Console", "kgx", true},
      {"xfce4-terminal", "Xfce4-terminal", true},
      {"mlterm", "mlterm", true},
      {"firefox-esr", "firefox-esr", false},
      {"gedit", "Gedit", false},
      {"qarn", "Qarn", false},
      {"", "", false},
      {"stellarium", "Stellarium", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::is_terminal_class(c.instance, c.class_name), c.terminal) << c.instance << " " << c.class_name;
}

}  // namespace
}  // namespace qarn
