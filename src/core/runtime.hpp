#pragma once
// The asynchronous run time: worker threads for command tasks, and a
// separate blocking pool for network calls, captures and recognition runs,
// so that a long request never starves window commands on a small machine.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace qarn {

class ThreadPool {
 public:
  // A task starts at once on an idle thread or a new one; only when
  // max_threads are all busy does it wait for one. An idle thread stays for
  // idle_seconds before it ends. A thread in an OutsideWait (util/
  // outside_wait.hpp) is not busy: up to max_waiting threads more may be
  // started meanwhile, so tasks waiting on a server that never answers do
  // not hold back the others.
  ThreadPool(std::string name, std::size_t max_threads, int idle_seconds, std::size_t max_waiting = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);
  // True on a thread of this pool.
  bool on_pool_thread() const;
  // Threads waiting for a task (tests wait for a pool to settle with it).
  std::size_t idle_threads() const;

 private:
  void worker_loop();
  // Under the lock: a thread for the queued tasks, if they need one and the
  // limits allow it.
  void start_thread_if_needed();
  static void wait_begins(void* pool);
  static void wait_ends(void* pool);

  std::string name_;
  std::size_t max_threads_;
  int idle_seconds_;
  std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started, not yet waiting for tasks
  std::size_t waiting_ = 0;   // in an outside wait
  bool stopping_ = false;
  // Every thread is joined, by the next spawn or the pool's end, once it
  // has left its loop: a thread merely counted out may still be running its
  // exit (thread-local destructors, OpenSSL's among them), which must not
  // meet the process's own exit.
  std::vector<std::thread> running_;
  std::vector<std::thread> finished_;
};

class Runtime {
 public:
  // Threads of the blocking pool that may wait on the network beyond its 64
  // busy ones; each server takes at most kMaxRequestsPerOrigin of them.
  static constexpr std::size_t kMaxWaitingThreads = 256;

  Runtime();
  // Detached task on the worker pool.
  void spawn_task(std::function<void()> task) { workers_.spawn(std::move(task)); }
  // Detached task on the blocking pool; its waits on the network do not
  // count against the pool's threads.
  void spawn_blocking(std::function<void()> task) { blocking_.spawn(std::move(task)); }
  // Runs fn to completion on the calling thread; refused on a worker thread,
  // where waiting would take a worker away from the commands.
  Status block_on(const std::function<void()>& fn);

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace qarn
