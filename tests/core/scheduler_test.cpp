#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/life_guard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/system_scheduler.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using platform::SystemScheduler;
using platform::fake::FakeScheduler;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SystemScheduler, ThreadsAreNamedAndTheNameIsCutToFifteenBytes) {
  SystemScheduler s({}, {});
  for (const std::string name : {"clipboard-watch", "a-name-much-longer-than-fifteen"}) {
    std::promise<std::string> seen;
    ASSERT_TRUE(s.start_thread(name, [&] { seen.set_value(thread_name()); }));
    EXPECT_EQ(seen.get_future().get(), name.substr(0, 15));
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to 30 s for the count to reach n.
bool reaches(std::mutex& m, std::condition_variable& cv, const std::size_t& count, std::size_t n) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, 30s, [&] { return count >= n; });
}

TEST(SystemScheduler, DelayedWorkWaitsItsDelayOnTheTimersThread) {
  SystemScheduler s({}, {});
  std::promise<std::pair<std::chrono::steady_clock::time_point, std::string>> ran;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.run_later(50ms, [&] { ran.set_value({std::chrono::steady_clock::now(), thread_name()}); }));
  auto [at, name] = ran.get_future().get();
  EXPECT_GE(at - start, 50ms);
  EXPECT_EQ(name, "qarn-timer");
}

// A hundred delays waiting at once take one thread between them, and run
// in the order of their times, not of their asking.
TEST(SystemScheduler, AHundredDelaysShareOneThread) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::size_t ran = 0;
  const std::size_t before = thread_count();
  // After what its calls use, so that it ends first.
  SystemScheduler s({}, {});
  // Later asks come due earlier: 2,500 ms down to 520 ms after the first.
  // Each due time is set from one start, so that a slow loop on a busy
  // machine cannot reorder them.
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    const auto due = first + std::chrono::milliseconds(2500 - 20 * i);
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    ASSERT_TRUE(s.run_later(delay, [&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
      ++ran;
      cv.notify_all();
    }));
  }
  EXPECT_LE(thread_count(), before + 1) << "while the hundred wait";
  ASSERT_TRUE(reaches(m, cv, ran, 100));
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = 99 - i;
  EXPECT_EQ(order, want);
  EXPECT_LE(thread_count(), before + 1);
}

// The application's delays run on its blocking pool: a poll that arms
// itself again a hundred times (as the window-drawn poll does) reuses the
// pool's threads instead of starting one a step.
TEST(SystemScheduler, APollOfAHundredStepsReusesThePoolsThreads) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t steps = 0;
  std::size_t most = 0;
  std::set<pid_t> threads;
  const std::size_t before = thread_count();
  App app(platform::Platform{}, AppPaths{});
  std::function<void()> step = [&] {
    std::lock_guard lock(m);
    threads.insert(static_cast<pid_t>(::gettid()));
    most = std::max(most, thread_count());
    if (++steps < 100) {
      EXPECT_TRUE(app.scheduler().run_later(1ms, step));
    }
    cv.notify_all();
  };
  ASSERT_TRUE(app.scheduler().run_later(1ms, step));
  ASSERT_TRUE(reaches(m, cv, steps, 100));
  std::lock_guard lock(m);
  EXPECT_LT(threads.size(), 10u) << "threads that ran a step";
  EXPECT_LT(most, before + 10) << "threads of the process at most";
}

TEST(SystemScheduler, ItsEndCutsPausesShortAndPostingNeedsALoop) {
  auto s = std::make_unique<SystemScheduler>(SystemScheduler::Sink{}, nullptr);
  EXPECT_FALSE(s->post([] {}));
  EXPECT_TRUE(s->sleep(1ms));
  auto* raw = s.get();
  std::promise<void> pausing;
  auto paused = std::async(std::launch::async, [raw, &pausing] {
    pausing.set_value();
    return raw->sleep(60s);
  });
  pausing.get_future().wait();
  std::this_thread::sleep_for(100ms);
  // Ends while the pause runs, which holds the scheduler's state itself.
  s.reset();
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(paused.get());
}

TEST(SystemScheduler, PostsAndTasksGoToTheirSinks) {
  std::vector<std::string> seen;
  SystemScheduler s(
      [&](std::function<void()> fn) {
        seen.push_back("posted");
        fn();
        return true;
      },
      [&](std::function<void()> fn) {
        seen.push_back("task");
        fn();
      });
  EXPECT_TRUE(s.post([&] { seen.push_back("ran"); }));
  s.spawn_task([&] { seen.push_back("ran"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "ran", "task", "ran"}));
}

TEST(FakeScheduler, DelayedWorkRunsInTimeOrderAtItsOwnTime) {
  FakeScheduler s;
  std::vector<std::pair<std::string, std::int64_t>> ran;
  const auto t0 = s.steady_now();
  const std::int64_t wall0 = s.system_now_ms();
  auto stamp = [&](std::string name) { return [&, name] { ran.push_back({name, (s.steady_now() - t0) / 1ms}); }; };
  s.run_later(30ms, stamp("c"));
  s.run_later(10ms, [&, stamp] {
    stamp("a")();
    // Work that schedules more within the same advance runs in it too.
    s.run_later(5ms, stamp("b"));
  });
  s.run_later(30ms, stamp("d"));  // same time: in the order asked
  s.run_later(100ms, stamp("late"));
  s.advance(9ms);
  EXPECT_TRUE(ran.empty());
  s.advance(21ms);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 10}, {"b", 15}, {"c", 30}, {"d", 30}}));
  EXPECT_EQ(s.pending_later(), 1u);
  EXPECT_EQ(s.system_now_ms() - wall0, 30);
  EXPECT_EQ(s.delays(), (std::vector<std::chrono::milliseconds>{30ms, 10ms, 30ms, 100ms, 5ms}));
}

TEST(FakeScheduler, KeepsTasksAndThreadsUntilTheTestRunsThem) {
  FakeScheduler s;
  int ran = 0;
  s.spawn_task([&] {
    ++ran;
    s.spawn_task([&] { ++ran; });
  });
  ASSERT_TRUE(s.start_thread("one", [&] { ran += 10; }));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(s.run_tasks(), 2u);
  EXPECT_EQ(s.run_threads(), 1u);
  EXPECT_EQ(ran, 12);
  s.refuse_threads("no threads left");
  auto refused = s.start_thread("two", [&] { ran += 100; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no threads left");
  EXPECT_EQ(s.run_threads(), 0u);
  EXPECT_EQ(s.started_threads(), (std::vector<std::string>{"one", "two"}));
}

// Blocking work is kept with the tasks; a bounded wait lets the kept work
// run, then lets the clock pass, before it gives up.
TEST(FakeScheduler, BoundedWaitsRunTheKeptWorkThenTheClock) {
  FakeScheduler s;
  const auto t0 = s.steady_now();
  std::vector<std::string> asked;
  bool done = false;
  auto ready = [&](std::chrono::milliseconds d) {
    asked.push_back(std::to_string(d.count()) + (done ? " done" : ""));
    return done;
  };
  s.spawn_blocking([&] { done = true; });
  EXPECT_EQ(s.pending_tasks(), 1u);
  EXPECT_TRUE(s.wait_for(2s, ready));
  EXPECT_EQ(s.steady_now(), t0) << "the work came without the clock";

  done = false;
  s.run_later(1500ms, [&] { done = true; });
  EXPECT_TRUE(s.wait_for(2s, ready));
  EXPECT_EQ(s.steady_now() - t0, 2s);
  done = false;
  EXPECT_FALSE(s.wait_for(1s, ready));
  EXPECT_EQ(s.steady_now() - t0, 3s);
  EXPECT_EQ(asked, (std::vector<std::string>{"0", "0 done", "0", "0", "0 done", "0", "0", "0"}));
  EXPECT_EQ(s.waits(), (std::vector<std::chrono::milliseconds>{2s, 2s, 1s}));
}

TEST(FakeScheduler, PausesMoveTheClockUnlessTheTestAnswersThem) {
  FakeScheduler s;
  const auto t0 = s.steady_now();
  bool woke = false;
  s.run_later(15ms, [&] { woke = true; });
  EXPECT_TRUE(s.sleep(20ms));
  EXPECT_TRUE(woke);
  EXPECT_EQ(s.steady_now() - t0, 20ms);
  s.on_sleep([](std::chrono::milliseconds d) { return d < 100ms; });
  EXPECT_TRUE(s.sleep(10ms));
  EXPECT_FALSE(s.sleep(500ms));
  EXPECT_EQ(s.steady_now() - t0, 20ms);
  EXPECT_EQ(s.sleeps(), (std::vector<std::chrono::milliseconds>{20ms, 10ms, 500ms}));
}

// Work started while the application lives runs; once it has ended, work
// that comes due or starts then does nothing.
TEST(LifeGuard, GuardedStartsDoNothingOnceTheApplicationEnded) {
  struct Tag;
  platform::fake::FakeDesktop desktop;
  FakeScheduler& s = desktop.clock;
  std::vector<std::string> ran;
  auto app = std::make_unique<App>(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
  auto start = [&](const char* name) {
    run_later_while_alive(*app, app_life_guard<Tag>(*app), 10,
                          [&ran, name] { ran.push_back(std::string(name) + " later"); });
    ASSERT_TRUE(start_while_alive(*app, app_life_guard<Tag>(*app), name, [&ran, name] { ran.push_back(name); }));
  };
  start("alive");
  s.advance(10ms);
  s.run_threads();
  start("ended");
  app.reset();
  s.advance(10ms);
  s.run_threads();
  EXPECT_EQ(ran, (std::vector<std::string>{"alive later", "alive"}));
  EXPECT_EQ(s.started_threads(), (std::vector<std::string>{"alive", "ended"}));
}

// What cannot be scheduled says so, and a post checks on the loop whether
// the application still lives.
TEST(LifeGuard, GuardedWorkSaysWhetherItWasScheduled) {
  platform::fake::FakeDesktop desktop;
  FakeScheduler& s = desktop.clock;
  App app(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
  auto alive = std::make_shared<LifeGuard>();
  std::vector<std::string> ran;
  EXPECT_TRUE(run_later_while_alive(app, alive, 10ms, [&] { ran.push_back("later"); }));
  EXPECT_TRUE(post_while_alive(app, alive, [&] { ran.push_back("posted"); }));
  s.refuse_threads("no threads left");
  EXPECT_FALSE(run_later_while_alive(app, alive, 10ms, [&] { ran.push_back("refused"); }));
  s.refuse_threads("");
  s.advance(10ms);
  alive->gone = true;
  EXPECT_TRUE(post_while_alive(app, alive, [&] { ran.push_back("posted when gone"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "later"}));
  EXPECT_EQ(s.pending_later(), 0u);

  App without_loop(platform::Platform{}, AppPaths{});
  EXPECT_FALSE(post_while_alive(without_loop, std::make_shared<LifeGuard>(), [] {}));
}

TEST(App, BringsItsOwnSchedulerWhenThePlatformHasNone) {
  App app(platform::Platform{}, AppPaths{});
  ASSERT_NE(app.platform().scheduler, nullptr);
  EXPECT_FALSE(app.scheduler().post([] {})) << "no window host, no loop";
  std::promise<bool> on_worker;
  app.scheduler().spawn_task([&] { on_worker.set_value(thread_name() == "qarn-worker"); });
  EXPECT_TRUE(on_worker.get_future().get());
}

}  // namespace
}  // namespace qarn
