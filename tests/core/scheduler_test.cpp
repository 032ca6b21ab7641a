#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/life_guard.hpp"
#include "platform/fake/fake_scheduler.hpp"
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

TEST(SystemScheduler, DelayedWorkWaitsItsDelayOnANamedThread) {
  SystemScheduler s({}, {});
  std::promise<std::pair<std::chrono::steady_clock::time_point, std::string>> ran;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.run_later(50ms, [&] { ran.set_value({std::chrono::steady_clock::now(), thread_name()}); }));
  auto [at, name] = ran.get_future().get();
  EXPECT_GE(at - start, 50ms);
  EXPECT_EQ(name, "qarn-later");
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
  FakeScheduler s;
  std::vector<std::string> ran;
  auto app = std::make_unique<App>(platform::Platform{.scheduler = &s}, AppPaths{});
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
  FakeScheduler s;
  App app(platform::Platform{.scheduler = &s}, AppPaths{});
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
