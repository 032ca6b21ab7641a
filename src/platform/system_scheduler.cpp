#include "platform/system_scheduler.hpp"

#include <system_error>

namespace qarn::platform {

SystemScheduler::SystemScheduler(Sink post_sink, std::function<void(std::function<void()>)> task_sink)
    : post_sink_(std::move(post_sink)), task_sink_(std::move(task_sink)) {}

SystemScheduler::~SystemScheduler() {
  std::lock_guard lock(stop_->mutex);
  stop_->stopping = true;
  stop_->cv.notify_all();
}

bool SystemScheduler::post(std::function<void()> fn) { return post_sink_ && post_sink_(std::move(fn)); }

bool SystemScheduler::run_later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The thread keeps what it waits on: the scheduler may end first, and
  // then the call runs at once (a guarded call then does nothing).
  auto wait = [stop = stop_, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(stop->mutex);
      stop->cv.wait_for(lock, delay, [&] { return stop->stopping; });
    }
    fn();
  };
  return static_cast<bool>(start_thread("qarn-later", std::move(wait)));
}

void SystemScheduler::spawn_task(std::function<void()> fn) {
  if (task_sink_) return task_sink_(std::move(fn));
  (void)start_thread("qarn-task", std::move(fn));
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

}  // namespace qarn::platform
