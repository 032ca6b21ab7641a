#pragma once
// A harness app whose window-event rules run on a hand-driven clock: the
// delayed checks wait in a queue until the test advances time.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "harness_app.hpp"
#include "windows/flyout.hpp"
#include "windows/overlays.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_events.hpp"

namespace qarn::testing {

class ManualClock {
 public:
  std::int64_t now = 1'700'000'000'000;
  struct Pending {
    std::int64_t due;
    std::function<void()> fn;
  };
  std::vector<Pending> pending;
  int restores = 0;

  WindowEventEnv env() {
    WindowEventEnv e;
    e.now_ms = [this] { return now; };
    e.run_later = [this](int delay, std::function<void()> fn) { pending.push_back({now + delay, std::move(fn)}); };
    e.restore_shortcuts = [this] { ++restores; };
    return e;
  }
  // Moves time on and runs every check that has come due, in order.
  void advance(std::int64_t ms) {
    now += ms;
    for (;;) {
      auto it = std::min_element(pending.begin(), pending.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
      if (it == pending.end() || it->due > now) return;
      auto fn = std::move(it->fn);
      pending.erase(it);
      fn();
    }
  }
};

struct ShellFixture {
  HarnessApp harness{std::nullopt};
  ManualClock clock;
  std::atomic<int> warmups{0};
  ShellFixture() {
    // As after a start without --minimized.
    harness.app().flags().show_on_ready.store(true);
    harness.app().manage(std::make_shared<WindowEventEnv>(clock.env()));
    harness.app().manage(std::make_shared<OverlayWatchEnv>(OverlayWatchEnv{[this](int delay, std::function<void()> fn) {
      clock.pending.push_back({clock.now + delay, std::move(fn)});
    }}));
    commands::set_recognition_warmup(harness.app(), [this](App&) { ++warmups; });
    harness.windows().set_window_event_handler(
        [this](const std::shared_ptr<platform::Window>& w, platform::WindowEvent& ev) {
          handle_window_event(harness.app(), w, ev);
        });
  }
  App& app() { return harness.app(); }
  AppFlags& flags() { return harness.app().flags(); }
  platform::fake::FakeWindowHost& host() { return harness.windows(); }
  platform::fake::FakeScreenService& screen() { return harness.screen(); }
  std::shared_ptr<platform::fake::FakeWindow> main() { return host().fake_window("main"); }
  // Places AppStartTime the given number of seconds before now.
  void started_ago(std::uint64_t seconds) {
    app().manage(std::make_shared<AppStartTime>(AppStartTime{static_cast<std::uint64_t>(clock.now / 1000) - seconds}));
  }
};

}  // namespace qarn::testing
