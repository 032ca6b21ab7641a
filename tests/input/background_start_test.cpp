#include <gtest/gtest.h>

#include <memory>

#include "harness_app.hpp"
#include "input/clipboard_listener.hpp"
#include "input/global_shortcut.hpp"
#include "platform/fake/fake_scheduler.hpp"

namespace qarn {
namespace {

// The threads a press or the start leaves running are named, and reach the
// application only through its guard: one that runs after the application
// ended does nothing (under the sanitiser, a touch of the ended handle
// fails the test).
TEST(BackgroundStarts, NamedThreadsDoNothingOnceTheApplicationEnded) {
  platform::fake::FakeScheduler scheduler;
  {
    HarnessApp harness(std::nullopt);
    App& app = harness.app();
    app.platform().scheduler = &scheduler;
    start_clipboard_watch(app);
    const Shortcut summon{0, 1, 'G'};
    on_summon_shortcut(app, summon, summon, platform::HotkeyState::Pressed);
    on_summon_shortcut(app, summon, summon, platform::HotkeyState::Released);
  }
  EXPECT_EQ(scheduler.started_threads(), (std::vector<std::string>{"clipboard-watch", "selection-grab"}));
  EXPECT_EQ(scheduler.run_threads(), 2u);
}

TEST(BackgroundStarts, AWatchThreadThatCannotStartIsSaidAndTheStartGoesOn) {
  HarnessApp harness(std::nullopt);
  platform::fake::FakeScheduler& scheduler = harness.desktop().clock;
  scheduler.refuse_threads("Resource temporarily unavailable");
  harness.app().platform().scheduler = &scheduler;
  ::testing::internal::CaptureStderr();
  start_clipboard_watch(harness.app());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[clipboard] watch thread not started (Resource temporarily unavailable) \u2014 clipboard pulse "
            "unavailable\n");
  EXPECT_EQ(scheduler.run_threads(), 0u);
}

}  // namespace
}  // namespace qarn
