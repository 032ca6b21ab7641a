#include <gtest/gtest.h>
#include <future>
#include <memory>

#include <condition_variable>
#include <thread>

#include "core/app.hpp"
#include "ocr/lifetime.hpp"

namespace qarn {
namespace {

// The world of one lifetime: a clock the test moves, threads the test runs
// itself, scripted memory pressure, builds that are counted.
struct World {
  std::mutex m;
  std::int64_t now = 1'700'000'000'000;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  std::vector<std::optional<double>> pressure;  // one per timer wake; then nothing
  std::function<void()> on_sleep;               // runs inside each sleep
  int sleeps = 0;
  int builds = 0;
  bool thread_fails = false;
  std::function<Result<OcrEngineHandle>()> build = [] { return std::make_shared<OcrEngine>(); };

  OcrLifetimeHooks hooks() {
    OcrLifetimeHooks h;
    h.now_ms = [this] {
      std::lock_guard l(m);
      return now;
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard l(m);
        now += d.count();
        ++sleeps;
      }
      if (on_sleep) on_sleep();
    };
    h.commit_pressure = [this]() -> std::optional<double> {
      std::lock_guard l(m);
      if (pressure.empty()) return std::nullopt;
      auto p = pressure.front();
      pressure.erase(pressure.begin());
      return p;
    };
    h.build = [this](App&, std::atomic<bool>& ready) {
      {
        std::lock_guard l(m);
        ++builds;
      }
      ready = true;
      return build();
    };
    h.start_thread = [this](const char* name, std::function<void()> body) {
      std::lock_guard l(m);
      if (thread_fails) return false;
      threads.emplace_back(name, std::move(body));
      return true;
    };
    h.log_line = [this](const std::string& line) {
      std::lock_guard l(m);
      lines.push_back(line);
    };
    return h;
  }

  // Runs the oldest started thread here, to its end.
  std::string run_thread() {
    std::function<void()> body;
    std::string name;
    {
      std::lock_guard l(m);
      if (threads.empty()) return "";
      name = threads.front().first;
      body = std::move(threads.front().second);
      threads.erase(threads.begin());
    }
    body();
    return name;
  }
};

App make_app() { return App(platform::Platform{}, AppPaths{}); }

TEST(OcrLifetime, BuildsOnceAndHandsOutTheSameEngine) {
  World w;
  OcrLifetime life(w.hooks());
  App app = make_app();
  auto a = life.engine(app);
  auto b = life.engine(app);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(w.builds, 1);
  EXPECT_TRUE(life.resident());
  EXPECT_TRUE(life.runtime_ready());
  EXPECT_EQ(life.last_use_ms(), 1'700'000'000'000u);
  // One timer, however many uses.
  EXPECT_EQ(w.threads.size(), 1u);
  EXPECT_EQ(w.threads[0].first, "ocr-unload");
}

TEST(OcrLifetime, ConcurrentCallersShareOneBuild) {
  World w;
  std::mutex gate;
  std::condition_variable cv;
  bool open = false;
  w.build = [&]() -> Result<OcrEngineHandle> {
    std::unique_lock l(gate);
    cv.wait(l, [&] { return open; });
    return std::make_shared<OcrEngine>();
  };
  OcrLifetime life(w.hooks());
  App app = make_app();
  Result<OcrEngineHandle> ra = fail("unset"), rb = fail("unset");
  std::thread ta([&] { ra = life.engine(app); });
  std::thread tb([&] { rb = life.engine(app); });
  // Let both reach the build lock, then finish the one build.
  for (int i = 0; i < 200 && w.builds == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard l(gate);
    open = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(w.builds, 1);
}

TEST(OcrLifetime, AFailedOrFaultingBuildIsRetriedByTheNextCall) {
  World w;
  int calls = 0;
  w.build = [&]() -> Result<OcrEngineHandle> {
    ++calls;
    if (calls == 1) return fail("v6 model download", "failed to prepare PP-OCRv6 small detection model");
    if (calls == 2) throw std::runtime_error("out of memory");
    return std::make_shared<OcrEngine>();
  };
  OcrLifetime life(w.hooks());
  App app = make_app();
  EXPECT_EQ(life.engine(app).error(), "v6 model download: failed to prepare PP-OCRv6 small detection model");
  EXPECT_EQ(life.engine(app).error(), "engine build: out of memory");
  EXPECT_FALSE(life.resident());
  EXPECT_TRUE(w.threads.empty());  // no use yet, so no timer
  EXPECT_TRUE(life.engine(app).has_value());
  EXPECT_EQ(calls, 3);
}

TEST(OcrLifetime, WarmupBuildsOnItsOwnThreadAndReportsFailure) {
  World w;
  w.build = []() -> Result<OcrEngineHandle> { return fail("ort archive download", "no network"); };
  OcrLifetime life(w.hooks());
  App app = make_app();
  life.spawn_warmup(app);
  EXPECT_EQ(w.run_thread(), "ocr-warmup");
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0], "[ocr] warmup failed (first real use will retry): ort archive download: no network");

  w.build = [] { return std::make_shared<OcrEngine>(); };
  life.spawn_warmup(app);
  EXPECT_EQ(w.run_thread(), "ocr-warmup");
  EXPECT_TRUE(life.resident());
  EXPECT_EQ(w.lines.size(), 1u);
}

// The warm-up reads the application's folders: one that starts after the
// application's end builds nothing, and the end waits for a running one.
TEST(OcrLifetime, AWarmupOutlivingItsApplicationDoesNothing) {
  World w;
  w.build = [] { return std::make_shared<OcrEngine>(); };
  OcrLifetime life(w.hooks());
  {
    App app = make_app();
    life.spawn_warmup(app);
  }
  EXPECT_EQ(w.run_thread(), "ocr-warmup");
  EXPECT_EQ(w.builds, 0);
  EXPECT_FALSE(life.resident());

  std::promise<void> building, release;
  w.build = [&]() -> Result<OcrEngineHandle> {
    building.set_value();
    release.get_future().wait();
    return std::make_shared<OcrEngine>();
  };
  auto app = std::make_unique<App>(platform::Platform{}, AppPaths{});
  life.spawn_warmup(*app);
  std::thread warmup([&] { w.run_thread(); });
  building.get_future().wait();
  auto ended = std::async(std::launch::async, [&] { app.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the end did not wait";
  release.set_value();
  ended.wait();
  warmup.join();
  EXPECT_TRUE(life.resident());
}

// Idle rule: the timer wakes 600,000 ms after it was started.
TEST(OcrLifetime, IdleUnloadAtExactlyTenMinutes) {
  struct Case {
    std::int64_t used_before_wake;  // how long before the first wake the engine was last used
    int sleeps;                     // wakes until the unload
  } cases[] = {{600'000, 1}, {599'999, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used_before_wake);
    World w;
    OcrLifetime life(w.hooks());
    App app = make_app();
    ASSERT_TRUE(life.engine(app));
    w.now += 600'000 - c.used_before_wake;
    life.touch();  // the same timer stays armed
    w.now -= 600'000 - c.used_before_wake;
    EXPECT_EQ(w.run_thread(), "ocr-unload");
    EXPECT_EQ(w.sleeps, c.sleeps);
    EXPECT_FALSE(life.resident());
    EXPECT_EQ(w.lines, std::vector<std::string>{"[ocr] engine idle-unloaded (10 min)"});
    EXPECT_FALSE(life.unload_armed());
  }
}

TEST(OcrLifetime, PressureUnloadsEarly) {
  struct Case {
    std::optional<double> pressure;
    const char* line;  // nullptr: idle rule only (the engine was just used)
  } cases[] = {{0.9, "[memwatch] early OCR unload at 90% commit"},
               {0.934, "[memwatch] early OCR unload at 93% commit"},
               {0.89, nullptr},
               {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    World w;
    w.pressure = {c.pressure};
    // Every wake finds a use just before it, so only pressure unloads.
    OcrLifetime* lp = nullptr;
    w.on_sleep = [&] {
      if (w.sleeps == 1) lp->touch();
    };
    OcrLifetime life(w.hooks());
    lp = &life;
    App app = make_app();
    ASSERT_TRUE(life.engine(app));
    w.run_thread();
    if (c.line) {
      EXPECT_EQ(w.lines, std::vector<std::string>{c.line});
      EXPECT_EQ(w.sleeps, 1);
    } else {
      // Not idle at the first wake: re-armed, then idle at the second.
      EXPECT_EQ(w.sleeps, 2);
      EXPECT_EQ(w.lines, std::vector<std::string>{"[ocr] engine idle-unloaded (10 min)"});
    }
    EXPECT_FALSE(life.resident());
  }
}

TEST(OcrLifetime, AUseAfterTheTimerDisarmedStartsTheTimerThatContinues) {
  World w;
  OcrLifetime* lp = nullptr;
  OcrLifetimeHooks h = w.hooks();
  // The pressure query runs after the timer disarmed itself: a use then
  // starts a new timer, and the old one's re-arming fails.
  h.commit_pressure = [&]() -> std::optional<double> {
    lp->touch();
    return 0.0;
  };
  OcrLifetime life(h);
  lp = &life;
  App app = make_app();
  ASSERT_TRUE(life.engine(app));
  w.run_thread();
  EXPECT_EQ(w.sleeps, 1);
  EXPECT_TRUE(life.resident());
  EXPECT_TRUE(life.unload_armed());
  ASSERT_EQ(w.threads.size(), 1u);
  EXPECT_EQ(w.threads[0].first, "ocr-unload");
}

TEST(OcrLifetime, ReCheckUnderTheLockKeepsAFreshlyUsedEngine) {
  World w;
  OcrLifetime* lp = nullptr;
  OcrLifetimeHooks h = w.hooks();
  int now_calls = 0;
  auto base_now = h.now_ms;
  // The timer reads the clock for its idle decision, then again under the
  // slot lock; a use lands between the two.
  bool in_timer = false;
  h.now_ms = [&] {
    const std::int64_t t = base_now();
    if (in_timer && ++now_calls == 2) {
      in_timer = false;
      w.now += 1;  // the use happens a moment later
      lp->touch();
    }
    return t;
  };
  h.sleep = [&, s = h.sleep](std::chrono::milliseconds d) {
    s(d);
    in_timer = true;
  };
  OcrLifetime life(h);
  lp = &life;
  App app = make_app();
  ASSERT_TRUE(life.engine(app));
  w.run_thread();
  EXPECT_TRUE(life.resident());
  EXPECT_TRUE(w.lines.empty());
  // The use started the timer that takes over.
  ASSERT_EQ(w.threads.size(), 1u);
  EXPECT_EQ(w.threads[0].first, "ocr-unload");
}

TEST(OcrLifetime, ClockBefore1970NeverIdles) {
  World w;
  w.now = -5'000;
  w.pressure = {0.1, 0.95};
  OcrLifetime life(w.hooks());
  App app = make_app();
  ASSERT_TRUE(life.engine(app));
  EXPECT_EQ(life.last_use_ms(), 0u);
  w.run_thread();
  EXPECT_EQ(w.sleeps, 2);
  EXPECT_EQ(w.lines, std::vector<std::string>{"[memwatch] early OCR unload at 95% commit"});
}

TEST(OcrLifetime, TimerThatCannotStart) {
  World w;
  w.thread_fails = true;
  OcrLifetime life(w.hooks());
  App app = make_app();
  ASSERT_TRUE(life.engine(app));
  EXPECT_FALSE(life.unload_armed());
  EXPECT_EQ(w.lines, std::vector<std::string>{"[ocr] unload timer not started \u2014 engine stays resident"});
  w.thread_fails = false;
  ASSERT_TRUE(life.engine(app));  // the next use tries again
  EXPECT_TRUE(life.unload_armed());
  EXPECT_EQ(w.threads.size(), 1u);
}

TEST(OcrLifetime, ARunKeepsItsEngineThroughAnUnload) {
  World w;
  OcrLifetime life(w.hooks());
  App app = make_app();
  auto held = life.engine(app);
  ASSERT_TRUE(held);
  std::weak_ptr<OcrEngine> watch = *held;
  w.now += 600'000;
  w.run_thread();
  EXPECT_FALSE(life.resident());
  EXPECT_FALSE(watch.expired());  // still ours
  auto fresh = life.engine(app);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *held);
  EXPECT_EQ(w.builds, 2);
  held = fail("dropped");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qarn
