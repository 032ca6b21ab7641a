/*
 * Runs the clipboard watch against a fake clipboard and counts the pulses that reach the windows.
 * The same table of changes goes through both ways of watching: notices handled on a second
 * thread, and polling once the watch has failed. In the first, the test waits for each change to
 * be taken before it counts; in the second, the sleep hook counts and then makes the next change,
 * all on one thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "harness_app.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/fake/fake_scheduler.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;

struct ListenerFixture {
  HarnessApp harness{std::nullopt};
  App& app() { return harness.app(); }
  platform::fake::FakeClipboard& clipboard() { return harness.clipboard(); }
  // Counts from the start of the fixture, so two calls give running totals, not the pulses of one
  // change.
  int pulses() {
    int n = 0;
    for (const auto& e : harness.windows().events()) {
      if (e.name == "mirel-pulse") {
        EXPECT_EQ(e.payload_json, "null");
        ++n;
      }
    }
    return n;
  }
};

// One clipboard change after another: nullopt puts a picture there.
using Change = std::optional<std::string>;
struct Step {
  Change change;
  // The total includes the pulse for the text that was there at start, so the first new text
  // brings it to 2.
  int pulses_after;
};
const std::vector<Step> kChanges = {
    {"A", 2},  {"A", 2},                      // the same text twice: one pulse
    {"B", 3},  {"A", 4},  {std::nullopt, 4},  // a picture: no pulse, the last text stays
    {"A", 4},  {"", 4},                       // an empty text: none
    {"A ", 5}, {"a ", 6},                     // trailing blank and case count
};

void apply(platform::fake::FakeClipboard& c, const Change& change) {
  if (change) {
    c.set_text(*change);
  } else {
    c.set_non_text();
  }
}

TEST(ClipboardListener, ListenerModeAnnouncesEachNewText) {
  ListenerFixture f;
  f.clipboard().set_text("at start");
  std::thread watch([&] { clipboard_watch_thread(f.app()); });
  // Without this wait the count below could be read before the other thread had handled the text.
  ASSERT_TRUE(f.clipboard().wait_changes_taken());
  EXPECT_EQ(f.pulses(), 1);  // the text already there at start
  for (const auto& step : kChanges) {
    apply(f.clipboard(), step.change);
    f.clipboard().notify_change();
    ASSERT_TRUE(f.clipboard().wait_changes_taken());
    EXPECT_EQ(f.pulses(), step.pulses_after) << step.change.value_or("<picture>");
  }
  f.clipboard().end_watch();
  watch.join();  // the loop ends with its watch
  EXPECT_EQ(last_clipboard_text(f.app()), "a ");
}

TEST(ClipboardListener, FailedWatchFallsBackToPollingEvery500ms) {
  ListenerFixture f;
  f.clipboard().set_text("at start");
  f.clipboard().fail_watch("XFixesQueryExtension failed: the X server has no XFIXES extension");
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<int> pulses_seen;
  std::size_t next = 0;
  platform::fake::FakeScheduler& scheduler = f.harness.desktop().clock;
  // Takes the place of each pause: it notes the result of the check just done, then makes the next
  // change. Returning false after the last change ends the polling, so nine changes give ten
  // pauses.
  scheduler.on_sleep([&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    pulses_seen.push_back(f.pulses());
    if (next == kChanges.size()) return false;
    apply(f.clipboard(), kChanges[next++].change);
    return true;
  });
  f.app().platform().scheduler = &scheduler;

  ::testing::internal::CaptureStderr();
  clipboard_watch_thread(f.app());
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err,
            "[clipboard] XFixesQueryExtension failed: the X server has no XFIXES extension\n"
            "[clipboard] listener init failed \u2014 falling back to 500ms polling\n");
  ASSERT_EQ(pauses.size(), kChanges.size() + 1);
  for (auto p : pauses) EXPECT_EQ(p, 500ms);
  // The first check runs before the first pause; each later one after it.
  EXPECT_EQ(pulses_seen[0], 1);
  // Change i is made during pause i, so its pulse is first seen at pause i + 1.
  for (std::size_t i = 0; i < kChanges.size(); ++i) EXPECT_EQ(pulses_seen[i + 1], kChanges[i].pulses_after);
  // Polling keeps a text of its own.
  EXPECT_EQ(last_clipboard_text(f.app()), "");
}

TEST(ClipboardListener, NoticeBeforeTheThreadStartedIsIgnored) {
  ListenerFixture f;
  f.clipboard().set_text("x");
  clipboard_listener_notify(f.app());
  EXPECT_EQ(f.pulses(), 0);
}

TEST(ClipboardListener, CheckLeavesTheLastTextOnAFailedRead) {
  ListenerFixture f;
  std::string last = "kept";
  f.clipboard().set_non_text("The clipboard is held by another process");
  check_clipboard_pulse(f.app(), last);
  EXPECT_EQ(last, "kept");
  // The failed read kept the old text, so the same text coming back is not news.
  f.clipboard().set_text("kept");
  check_clipboard_pulse(f.app(), last);
  EXPECT_EQ(f.pulses(), 0);
  f.clipboard().set_text("new");
  check_clipboard_pulse(f.app(), last);
  EXPECT_EQ(last, "new");
  EXPECT_EQ(f.pulses(), 1);
}

}  // namespace
}  // namespace qarn
