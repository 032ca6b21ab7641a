/*
 * Runs scheduled work on the caller's thread, under a clock moved by hand. Delayed calls wait in
 * later_ until advance reaches them, while tasks and thread bodies queue up for run_tasks and
 * run_threads. sleep and wait_for lead back into advance, so a pause can itself run delayed work.
 * One mutex guards queues, clocks and logs, and is let go before kept work or a hook runs, so
 * these may call the scheduler again.
 */
#include "platform/fake/fake_scheduler.hpp"

#include <algorithm>

namespace qarn::platform::fake {

bool FakeScheduler::post(std::function<void()> fn) {
  fn();
  return true;
}

bool FakeScheduler::run_later(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  delays_.push_back(delay);
  // Stands for a timer that could not start.
  if (!refusal_.empty()) return false;
  // Due on the steady clock: at 100 ms, a delay of 50 gives 150. next_order_ breaks ties, so calls
  // due at the same millisecond run in the order they were asked for.
  later_.push_back({steady_ms_ + delay.count(), next_order_++, std::move(fn)});
  return true;
}

void FakeScheduler::spawn_task(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(fn));
}

void FakeScheduler::spawn_blocking(std::function<void()> fn) { spawn_task(std::move(fn)); }

Status FakeScheduler::start_thread(const std::string& name, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  thread_names_.push_back(name);
  if (!refusal_.empty()) return fail(refusal_);
  threads_.push_back(std::move(body));
  return {};
}

std::chrono::steady_clock::time_point FakeScheduler::steady_now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_));
}

std::int64_t FakeScheduler::system_now_ms() {
  std::lock_guard lock(mutex_);
  return system_ms_;
}

bool FakeScheduler::sleep(std::chrono::milliseconds d) {
  std::shared_ptr<std::function<bool(std::chrono::milliseconds)>> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    hook = on_sleep_;
  }
  // The hook replaces the pause: the clock stays put unless the hook itself moves it.
  if (hook) return (*hook)(d);
  advance(d);
  return true;
}

bool FakeScheduler::wait_for(std::chrono::milliseconds limit,
                             const std::function<bool(std::chrono::milliseconds)>& ready_within) {
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(limit);
  }
  if (ready_within(std::chrono::milliseconds(0))) return true;
  // What the wait is for would be done meanwhile on other threads.
  run_tasks();
  if (ready_within(std::chrono::milliseconds(0))) return true;
  advance(limit);
  return ready_within(std::chrono::milliseconds(0));
}

void FakeScheduler::advance(std::chrono::milliseconds d) {
  std::int64_t until = 0;
  {
    std::lock_guard lock(mutex_);
    until = steady_ms_ + d.count();
  }
  // Looks for the earliest call anew each round, since the one just run may have scheduled more.
  // From 0 with calls due at 20 and 50, advance(100) stops at 20, at 50 and then at 100; if the
  // first asks for 30 more, that call is also due at 50 and runs after the older one.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      auto it = std::min_element(later_.begin(), later_.end(), [](const Later& a, const Later& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (it == later_.end() || it->due > until) {
        system_ms_ += until - steady_ms_;
        steady_ms_ = until;
        return;
      }
      // The clock stands at the call's own time while it runs.
      if (it->due > steady_ms_) {
        system_ms_ += it->due - steady_ms_;
        steady_ms_ = it->due;
      }
      fn = std::move(it->fn);
      later_.erase(it);
    }
    fn();
  }
}

void FakeScheduler::set_system_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  system_ms_ = ms;
}

std::size_t FakeScheduler::pending_later() const {
  std::lock_guard lock(mutex_);
  return later_.size();
}

std::vector<std::chrono::milliseconds> FakeScheduler::delays() const {
  std::lock_guard lock(mutex_);
  return delays_;
}

std::size_t FakeScheduler::run_tasks() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      // Swapped out in batches so that tasks run without the lock. Two tasks, the first of which
      // spawns another, make batches of 2 and 1, and the answer is 3.
      now.swap(tasks_);
    }
    if (now.empty()) return ran;
    for (auto& t : now) t();
    ran += now.size();
  }
}

std::size_t FakeScheduler::pending_tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::string> FakeScheduler::started_threads() const {
  std::lock_guard lock(mutex_);
  return thread_names_;
}

std::size_t FakeScheduler::run_threads() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    // A single pass, unlike run_tasks: a thread started by one of these bodies stays kept for the
    // next call.
    now.swap(threads_);
  }
  for (auto& t : now) t();
  return now.size();
}

void FakeScheduler::refuse_threads(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

std::vector<std::chrono::milliseconds> FakeScheduler::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::vector<std::chrono::milliseconds> FakeScheduler::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

void FakeScheduler::on_sleep(std::function<bool(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, so that sleep goes back to moving the clock.
  on_sleep_ = hook ? std::make_shared<std::function<bool(std::chrono::milliseconds)>>(std::move(hook)) : nullptr;
}

}  // namespace qarn::platform::fake
