#pragma once
// A harness app whose window-event rules run on a hand-driven clock: the
// delayed checks wait in the fake scheduler until the test advances time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "harness_app.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "windows/flyout.hpp"
#include "windows/overlays.hpp"
#include "windows/upcalls.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_events.hpp"

namespace qarn::testing {

// The fake desktop's scheduler in the application's place, read as
// milliseconds since 1970; the shortcut restores it starts are counted once
// they run.
class ManualClock {
 public:
  explicit ManualClock(platform::fake::FakeScheduler& s) : scheduler(s) {}
  platform::fake::FakeScheduler& scheduler;
  std::int64_t now() { return scheduler.system_now_ms(); }
  // Sets the wall clock alone, as when the user sets it.
  void set_now(std::int64_t ms) { scheduler.set_system_ms(ms); }
  // Moves time on and runs every check that has come due, in order.
  void advance(std::int64_t ms) { scheduler.advance(std::chrono::milliseconds(ms)); }
  bool nothing_pending() const { return scheduler.pending_later() == 0; }
  int restores() {
    scheduler.run_tasks();
    return restores_;
  }
  void count_restore() { ++restores_; }

 private:
  int restores_ = 0;
};

struct ShellFixture {
  HarnessApp harness{std::nullopt};
  ManualClock clock{harness.desktop().clock};
  std::atomic<int> warmups{0};
  ShellFixture() {
    // As after a start without --minimized.
    harness.app().flags().show_on_ready.store(true);
    harness.app().platform().scheduler = &clock.scheduler;
    give_window_upcalls(harness.app(), {.reload_shortcuts = [this](App&) { clock.count_restore(); },
                                        .warm_up_recognition = [this](App&) { ++warmups; }});
    harness.windows().set_window_event_handler(
        [this](const std::shared_ptr<platform::Window>& w, platform::WindowEvent& ev) {
          handle_window_event(harness.app(), w, ev);
        });
  }
  App& app() { return harness.app(); }
  AppFlags& flags() { return harness.app().flags(); }
  platform::fake::FakeDesktop& desktop() { return harness.desktop(); }
  platform::fake::FakeWindowHost& host() { return harness.windows(); }
  platform::fake::FakeScreenService& screen() { return harness.screen(); }
  std::shared_ptr<platform::fake::FakeWindow> main() { return host().fake_window("main"); }
  // Places AppStartTime the given number of seconds before now.
  void started_ago(std::uint64_t seconds) {
    app().manage(
        std::make_shared<AppStartTime>(AppStartTime{static_cast<std::uint64_t>(clock.now() / 1000) - seconds}));
  }
};

}  // namespace qarn::testing
