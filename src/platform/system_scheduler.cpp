#include "platform/system_scheduler.hpp"

#include <algorithm>
#include <system_error>

namespace qarn::platform {

SystemScheduler::SystemScheduler(Sink post_sink, TaskSink task_sink, TaskSink blocking_sink)
    : post_sink_(std::move(post_sink)),
      task_sink_(std::move(task_sink)),
      blocking_sink_(blocking_sink),
      hand_over_(std::move(blocking_sink)) {}

SystemScheduler::~SystemScheduler() {
  {
    std::lock_guard lock(stop_->mutex);
    stop_->stopping = true;
    stop_->cv.notify_all();
  }
  {
    std::lock_guard lock(timer_mutex_);
    ending_ = true;
  }
  timer_cv_.notify_all();
  if (!timer_.joinable()) return;
  // A due call that ends its own scheduler cannot wait for itself.
  if (timer_.get_id() == std::this_thread::get_id()) {
    timer_.detach();
  } else {
    timer_.join();
  }
}

bool SystemScheduler::post(std::function<void()> fn) { return post_sink_ && post_sink_(std::move(fn)); }

bool SystemScheduler::run_later(std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
  std::unique_lock lock(timer_mutex_);
  if (ending_) return false;
  if (!timer_.joinable()) {
    try {
      timer_ = named_thread("qarn-timer", [this] { timer_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Only a call due before every other one moves the timer's wake.
  const bool first = later_.empty() || due < later_.begin()->first;
  later_.emplace(due, std::move(fn));
  lock.unlock();
  if (first) timer_cv_.notify_one();
  return true;
}

void SystemScheduler::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  for (;;) {
    if (later_.empty()) {
      if (ending_) return;
      timer_cv_.wait(lock, [&] { return ending_ || !later_.empty(); });
      continue;
    }
    const auto due = later_.begin()->first;
    if (!ending_ && std::chrono::steady_clock::now() < due) {
      timer_cv_.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(later_.begin()->second);
    later_.erase(later_.begin());
    const bool ending = ending_;
    lock.unlock();
    if (ending) {
      // Nothing may be handed over any more: the pools may be gone.
      fn();
    } else {
      hand_over(std::move(fn));
    }
    lock.lock();
  }
}

void SystemScheduler::hand_over(std::function<void()> fn) {
  {
    std::lock_guard lock(hand_over_mutex_);
    if (hand_over_) {
      try {
        hand_over_(std::move(fn));
        return;
      } catch (const std::system_error&) {
        // The pool keeps the call queued for a thread of its own.
        return;
      }
    }
  }
  // No pool: it runs here, and the calls due after it wait for it.
  fn();
}

void SystemScheduler::stop_handing_over() {
  std::lock_guard lock(hand_over_mutex_);
  hand_over_ = nullptr;
}

void SystemScheduler::spawn_task(std::function<void()> fn) {
  if (task_sink_) return task_sink_(std::move(fn));
  (void)start_thread("qarn-task", std::move(fn));
}

void SystemScheduler::spawn_blocking(std::function<void()> fn) {
  if (blocking_sink_) return blocking_sink_(std::move(fn));
  (void)start_thread("qarn-blocking", std::move(fn));
}

Status SystemScheduler::start_thread(const std::string& name, std::function<void()> body) {
  try {
    named_thread(name, std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

std::chrono::steady_clock::time_point SystemScheduler::steady_now() { return std::chrono::steady_clock::now(); }

std::int64_t SystemScheduler::system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool SystemScheduler::sleep(std::chrono::milliseconds d) {
  // Its own hold on the state: the scheduler may end during the pause.
  auto stop = stop_;
  std::unique_lock lock(stop->mutex);
  return !stop->cv.wait_for(lock, d, [&] { return stop->stopping; });
}

bool SystemScheduler::wait_for(std::chrono::milliseconds limit,
                               const std::function<bool(std::chrono::milliseconds)>& ready_within) {
  return ready_within(limit);
}

}  // namespace qarn::platform
