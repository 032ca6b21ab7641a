#pragma once
// The scheduler of a running program: the real clocks, a short detached
// thread per delayed call, and the event loop and worker pool handed in by
// whoever owns them (the application handle).
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/scheduler.hpp"

namespace qarn::platform {

class SystemScheduler : public Scheduler {
 public:
  using Sink = std::function<bool(std::function<void()>)>;
  // post_sink queues on the event loop (false: none); task_sink hands to the
  // worker pool. Either may be empty: posting then answers false, and a task
  // runs on a thread of its own.
  SystemScheduler(Sink post_sink, std::function<void(std::function<void()>)> task_sink);
  // Cuts every pause short; threads already started run on.
  ~SystemScheduler() override;

  bool post(std::function<void()> fn) override;
  bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  Status start_thread(const std::string& name, std::function<void()> body) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::int64_t system_now_ms() override;
  bool sleep(std::chrono::milliseconds d) override;

 private:
  // Shared with the delayed calls' threads, which may outlive the scheduler.
  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
  };
  Sink post_sink_;
  std::function<void(std::function<void()>)> task_sink_;
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
};

}  // namespace qarn::platform
