#pragma once
// Where background work starts: on the event loop, after a delay, on the run
// time's workers, on its pool for work that may block or on a thread of its
// own, and the clocks, pauses and bounded waits that work reads. One service, so that tests put the fake clock in its place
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
  // for it (fn is then dropped). Starts no thread of its own per call.
  virtual bool run_later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // fn on a worker thread of the run time, without waiting for it.
  virtual void spawn_task(std::function<void()> fn) = 0;
  // fn where it may block (the network, the disk, a capture, a recognition
  // run) without taking a worker from the commands; not waited for.
  virtual void spawn_blocking(std::function<void()> fn) = 0;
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
  // A bounded wait on something of the caller's (a future, a condition):
  // ready_within(d) waits up to d for it and answers whether it came. The
  // system scheduler hands it the whole limit; a scheduler on another clock
  // may ask it with shorter waits as its own time passes. Answers the last
  // answer.
  virtual bool wait_for(std::chrono::milliseconds limit,
                        const std::function<bool(std::chrono::milliseconds)>& ready_within) = 0;
};

// The joinable named thread, for owners that join their threads (the
// pools); the rest use Scheduler::start_thread.
using qarn::named_thread;

}  // namespace qarn::platform
