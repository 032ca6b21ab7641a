#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "util/outside_wait.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until all of them run at the same time. A pool that
// queues one behind another leaves the first waiting in vain; the generous
// bound only keeps such a pool from hanging the test.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    bool met = cv_.wait_for(lock, 20s, [&] { return arrived_ >= expected_; });
    if (met) ++met_;
    ++finished_;
    cv_.notify_all();
  }

  // Waits until every task has finished; answers how many met all others.
  int met() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return finished_ >= expected_; });
    return met_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const int expected_;
  int arrived_ = 0;
  int met_ = 0;
  int finished_ = 0;
};

// Lets `count` threads of the pool run a task and go idle again.
void warm(ThreadPool& pool, int count) {
  if (count == 0) return;
  Rendezvous all(count);
  for (int i = 0; i < count; ++i) pool.spawn([&] { all.arrive_and_wait(); });
  ASSERT_EQ(all.met(), count);
  while (pool.idle_threads() < static_cast<std::size_t>(count)) std::this_thread::yield();
}

TEST(ThreadPool, StartsEveryTaskAtOnceWhateverThreadsAreIdle) {
  struct Case {
    int idle;   // threads idle when the tasks come
    int tasks;  // spawned back to back, all blocking until all run
  } cases[] = {{0, 2}, {1, 2}, {1, 5}, {2, 3}, {3, 3}, {4, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.idle << " idle, " << c.tasks << " tasks");
    ThreadPool pool("test-pool", 16, 60);
    warm(pool, c.idle);
    ASSERT_EQ(pool.idle_threads(), static_cast<std::size_t>(c.idle));
    Rendezvous all(c.tasks);
    for (int i = 0; i < c.tasks; ++i) pool.spawn([&] { all.arrive_and_wait(); });
    EXPECT_EQ(all.met(), c.tasks);
  }
}

TEST(ThreadPool, TasksInAnOutsideWaitLeaveTheirThreadsPlace) {
  struct Case {
    std::size_t threads, waiting;
    int tasks;  // each in an outside wait, blocking until all run
  } cases[] = {{2, 2, 4}, {1, 3, 4}, {4, 4, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.waiting << " waiting, " << c.tasks);
    ThreadPool pool("test-pool", c.threads, 60, c.waiting);
    Rendezvous all(c.tasks);
    for (int i = 0; i < c.tasks; ++i) pool.spawn([&] {
        OutsideWait wait;
        all.arrive_and_wait();
      });
    EXPECT_EQ(all.met(), c.tasks);
  }
}

TEST(ThreadPool, WaitingThreadsStopAtTheirLimit) {
  ThreadPool pool("test-pool", 1, 60, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0}, ran{0};
  for (int i = 0; i < 2; ++i) pool.spawn([&, released] {
      OutsideWait wait;
      ++waiting;
      released.wait();
    });
  while (waiting.load() < 2) std::this_thread::yield();
  // Both threads the limits allow are taken: the next task waits for one.
  pool.spawn([&] { ++ran; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  while (ran.load() < 1) std::this_thread::yield();
}

TEST(ThreadPool, ALongTaskNeverDelaysTheNextOne) {
  ThreadPool pool("test-pool", 16, 60);
  warm(pool, 1);
  // The long task holds its thread until the short one has run.
  std::mutex m;
  std::condition_variable cv;
  bool short_done = false;
  bool long_saw_short = false;
  pool.spawn([&] {
    std::unique_lock lock(m);
    long_saw_short = cv.wait_for(lock, 20s, [&] { return short_done; });
  });
  pool.spawn([&] {
    std::lock_guard lock(m);
    short_done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return short_done; }));
  lock.unlock();
  while (pool.idle_threads() < 2) std::this_thread::yield();
  EXPECT_TRUE(long_saw_short);
}

// A thread's exit runs its thread-local destructors (OpenSSL keeps such
// state); the pool's end must wait for them, or they meet the process's own
// exit. Each one here takes a while and is counted when done.
std::atomic<int> exits_done{0};
struct SlowThreadExit {
  bool armed = false;
  ~SlowThreadExit() {
    if (!armed) return;
    std::this_thread::sleep_for(50ms);
    exits_done.fetch_add(1);
  }
};
thread_local SlowThreadExit slow_exit;

TEST(ThreadPool, ItsEndWaitsForEveryThreadsExit) {
  // Threads still waiting for work, and threads that ended on their own
  // (no idle time) before the pool's end.
  for (int idle_seconds : {60, 0}) {
    SCOPED_TRACE(idle_seconds);
    exits_done = 0;
    {
      ThreadPool pool("test-pool", 8, idle_seconds);
      Rendezvous all(4);
      for (int i = 0; i < 4; ++i)
        pool.spawn([&] {
          slow_exit.armed = true;
          all.arrive_and_wait();
        });
      ASSERT_EQ(all.met(), 4);
    }
    EXPECT_EQ(exits_done.load(), 4);
  }
}

}  // namespace
}  // namespace qarn
