#pragma once
// The scheduler on a hand-driven clock, for tests: delayed work waits until
// the test moves the clock on, tasks, blocking work and threads are kept
// until the test runs them, posted work runs at once (as on the fake window
// host) and pauses and bounded waits move the clock instead of waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scheduler.hpp"

namespace qarn::platform::fake {

class FakeScheduler : public Scheduler {
 public:
  bool post(std::function<void()> fn) override;
  bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  // Kept with the tasks, in one order.
  void spawn_blocking(std::function<void()> fn) override;
  Status start_thread(const std::string& name, std::function<void()> body) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::int64_t system_now_ms() override;
  // Recorded; answers on_sleep's answer when set, else moves the clock on by
  // d (running what came due) and answers true.
  bool sleep(std::chrono::milliseconds d) override;
  // Asks ready_within with no wait; when not ready, runs the kept tasks and
  // blocking work (which other threads would run during the wait), then
  // moves the clock on by the limit (running what came due), asking again
  // after each. Its limit is recorded.
  bool wait_for(std::chrono::milliseconds limit,
                const std::function<bool(std::chrono::milliseconds)>& ready_within) override;

  // Moves both clocks on by d and runs the delayed work that came due, each
  // in the order of its time, outside the lock (work may schedule more).
  void advance(std::chrono::milliseconds d);
  // The wall clock's reading; the steady clock starts at an epoch of its own.
  void set_system_ms(std::int64_t ms);
  std::size_t pending_later() const;
  // The delays asked for, in order.
  std::vector<std::chrono::milliseconds> delays() const;

  // Tasks and blocking work kept since the last run, run on the calling
  // thread in order (and those they spawn); answers how many ran.
  std::size_t run_tasks();
  std::size_t pending_tasks() const;

  // Names of the threads asked for, in order; a refused start is listed too.
  std::vector<std::string> started_threads() const;
  // Runs the kept thread bodies on the calling thread, in order.
  std::size_t run_threads();
  // The next starts fail with this text, and delayed work is refused (the
  // system scheduler waits for it on a thread); empty: no more refusals.
  void refuse_threads(std::string text);

  std::vector<std::chrono::milliseconds> sleeps() const;
  // The limits of the bounded waits, in order.
  std::vector<std::chrono::milliseconds> waits() const;
  // Called outside the lock; its answer is sleep's.
  void on_sleep(std::function<bool(std::chrono::milliseconds)> hook);

 private:
  struct Later {
    std::int64_t due;
    std::uint64_t order;
    std::function<void()> fn;
  };
  mutable std::mutex mutex_;
  std::int64_t steady_ms_ = 0;
  std::int64_t system_ms_ = 1'700'000'000'000;
  std::uint64_t next_order_ = 0;
  std::vector<Later> later_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> thread_names_;
  std::vector<std::function<void()>> threads_;
  std::string refusal_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::chrono::milliseconds> waits_;
  // Shared, so that a hook with state of its own keeps it between calls.
  std::shared_ptr<std::function<bool(std::chrono::milliseconds)>> on_sleep_;
};

}  // namespace qarn::platform::fake
