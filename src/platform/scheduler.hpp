#pragma once
// Where background work starts: on the event loop, after a delay, on the run
// time's workers or on a thread of its own, and the clocks and pauses that
// work reads. One service, so that tests put the fake clock in its place
// instead of reaching into each area.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "util/named_thread.hpp"
#include "util/result.hpp"

namespace qarn::platform {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // fn on the event-loop thread, later; false when there is no loop to take it.
  virtual bool post(std::function<void()> fn) = 0;
  // fn after delay, off the event-loop thread; false when nothing can wait
  // for it (fn is then dropped).
  virtual bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // fn on a worker thread of the run time, without waiting for it.
  virtual void spawn_task(std::function<void()> fn) = 0;
  // body on a new detached thread with this name (cut to the 15 bytes a
  // thread name holds); the error is the system's reason when none could
  // start.
  virtual Status start_thread(const std::string& name, std::function<void()> body) = 0;
  // The monotonic clock, and the wall clock in milliseconds since 1970.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::int64_t system_now_ms() = 0;
  // Pauses the calling thread for d; false when the pause was cut short
  // because the scheduler ends, and the caller's loop should end with it.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

// The joinable named thread, for owners that join their threads (the
// pools); the rest use Scheduler::start_thread.
using qarn::named_thread;

}  // namespace qarn::platform
