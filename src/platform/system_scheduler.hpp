#pragma once
// The scheduler of a running program: the real clocks, one timer thread that
// keeps every delayed call in a queue by its time, and the event loop and
// pools handed in by whoever owns them (the application handle).
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/scheduler.hpp"

namespace qarn::platform {

class SystemScheduler : public Scheduler {
 public:
  using Sink = std::function<bool(std::function<void()>)>;
  using TaskSink = std::function<void(std::function<void()>)>;
  // post_sink queues on the event loop (false: none); task_sink hands to the
  // worker pool, blocking_sink to the pool for work that may block, which
  // also runs the delayed calls once they are due. Any may be empty: posting
  // then answers false, a task or blocking work runs on a thread of its own,
  // and a due call runs on the timer's thread.
  SystemScheduler(Sink post_sink, TaskSink task_sink, TaskSink blocking_sink = {});
  // Cuts every pause short and runs the delayed calls still waiting at once
  // (a guarded call then does nothing), then ends the timer's thread.
  ~SystemScheduler() override;

  bool post(std::function<void()> fn) override;
  bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  void spawn_blocking(std::function<void()> fn) override;
  Status start_thread(const std::string& name, std::function<void()> body) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::int64_t system_now_ms() override;
  bool sleep(std::chrono::milliseconds d) override;
  bool wait_for(std::chrono::milliseconds limit,
                const std::function<bool(std::chrono::milliseconds)>& ready_within) override;

  // From here on due calls run on the timer's thread: the owner of the
  // blocking pool is about to end it. Waits for a hand-over in progress.
  void stop_handing_over();

 private:
  void timer_loop();
  void hand_over(std::function<void()> fn);

  // Shared with pauses, which may outlive the scheduler.
  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
  };
  Sink post_sink_;
  TaskSink task_sink_;
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();

  TaskSink blocking_sink_;
  // Where due calls go; emptied by stop_handing_over.
  std::mutex hand_over_mutex_;
  TaskSink hand_over_;

  // The delayed calls by their time; calls of the same time keep the order
  // they were asked in.
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> later_;
  bool ending_ = false;
  // Started by the first delayed call.
  std::thread timer_;
};

}  // namespace qarn::platform
