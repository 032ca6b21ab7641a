#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "core/app.hpp"
#include "ocr/engine/engine_entry.hpp"
#include "ocr/lifetime.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeScheduler;

// The world of one lifetime: the application on the fake scheduler (its
// clock moved by the test, its threads run by the test), scripted memory
// pressure and builds that are counted.
struct World {
  platform::fake::FakeDesktop desktop;
  FakeScheduler& clock = desktop.clock;
  App app{desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{}};
  std::mutex m;
  std::vector<std::optional<double>> pressure;  // one per check; then nothing
  std::function<void()> on_pressure;            // runs inside each pressure reading
  int builds = 0;
  int checks = 0;
  std::vector<bool> ready_at_build;  // the run-time flag each build found
  std::function<Result<OcrEngineHandle>()> build = [] { return std::make_shared<OcrEngine>(); };

  OcrLifetimeParts parts() {
    OcrLifetimeParts p;
    p.commit_pressure = [this]() -> std::optional<double> {
      std::optional<double> got;
      {
        std::lock_guard l(m);
        ++checks;
        if (!pressure.empty()) {
          got = pressure.front();
          pressure.erase(pressure.begin());
        }
      }
      if (on_pressure) on_pressure();
      return got;
    };
    p.build = [this](App&, std::atomic<bool>& ready) {
      {
        std::lock_guard l(m);
        ++builds;
        ready_at_build.push_back(ready.load());
      }
      ready = true;
      return build();
    };
    return p;
  }
};

// Whether the lifetime still holds an engine: a handle taken and dropped at
// once goes with the engine once the slot let go of it.
struct Resident {
  std::weak_ptr<OcrEngine> engine;
  explicit Resident(const Result<OcrEngineHandle>& h) {
    if (h) engine = *h;
  }
  bool operator()() const { return !engine.expired(); }
};

TEST(OcrLifetime, BuildsOnceAndHandsOutTheSameEngine) {
  World w;
  OcrLifetime life(w.parts());
  auto a = life.engine(w.app);
  auto b = life.engine(w.app);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(w.builds, 1);
  // One unload check, however many uses.
  EXPECT_EQ(w.clock.delays(), std::vector<std::chrono::milliseconds>{kOcrUnloadPeriod});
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
  OcrLifetime life(w.parts());
  Result<OcrEngineHandle> ra = fail("unset"), rb = fail("unset");
  std::thread ta([&] { ra = life.engine(w.app); });
  std::thread tb([&] { rb = life.engine(w.app); });
  // Let both reach the build lock, then finish the one build.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(w.m);
      if (w.builds) break;
    }
    std::this_thread::sleep_for(1ms);
  }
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
  OcrLifetime life(w.parts());
  EXPECT_EQ(life.engine(w.app).error().text, "v6 model download: failed to prepare PP-OCRv6 small detection model");
  EXPECT_EQ(life.engine(w.app).error().text, "engine build: out of memory");
  EXPECT_EQ(w.clock.pending_later(), 0u);  // no use yet, so no unload check
  EXPECT_TRUE(life.engine(w.app).has_value());
  EXPECT_EQ(calls, 3);
  // The run-time library, once in place, stays so for every later build.
  EXPECT_EQ(w.ready_at_build, (std::vector<bool>{false, true, true}));
}

TEST(OcrLifetime, WarmupBuildsOnItsOwnThreadAndReportsFailure) {
  World w;
  w.build = []() -> Result<OcrEngineHandle> { return fail("ort archive download", "no network"); };
  OcrLifetime life(w.parts());
  life.spawn_warmup(w.app);
  EXPECT_EQ(w.clock.started_threads(), std::vector<std::string>{"ocr-warmup"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(w.clock.run_threads(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ocr] warmup failed (first real use will retry): ort archive download: no network\n");

  w.build = [] { return std::make_shared<OcrEngine>(); };
  life.spawn_warmup(w.app);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(w.clock.run_threads(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(w.builds, 2);
  // The warm-up's engine is the one the next use gets.
  ASSERT_TRUE(life.engine(w.app));
  EXPECT_EQ(w.builds, 2);
  // A thread that cannot start is not reported.
  w.clock.refuse_threads("Resource temporarily unavailable");
  ::testing::internal::CaptureStderr();
  life.spawn_warmup(w.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The lifetime goes with its application, and its engine with it. The
// warm-up reads the application's folders: one that starts after the
// application's end builds nothing, and the end waits for a running one.
TEST(OcrLifetime, AWarmupOutlivingItsApplicationDoesNothing) {
  platform::fake::FakeDesktop desktop;
  FakeScheduler& clock = desktop.clock;
  int builds = 0;
  bool block = false;
  std::promise<void> building, release;
  OcrLifetimeParts parts;
  parts.build = [&](App&, std::atomic<bool>&) -> Result<OcrEngineHandle> {
    ++builds;
    if (block) {
      building.set_value();
      release.get_future().wait();
    }
    return std::make_shared<OcrEngine>();
  };
  auto start = [&] {
    auto app = std::make_unique<App>(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
    EXPECT_TRUE(app->manage(std::make_shared<OcrLifetime>(parts)));
    return app;
  };

  auto app = start();
  std::weak_ptr<OcrEngine> engine = ocr_engine(*app).value();
  EXPECT_FALSE(engine.expired());
  app.reset();
  EXPECT_TRUE(engine.expired());

  app = start();
  spawn_ocr_warmup(*app);
  app.reset();
  EXPECT_EQ(clock.run_threads(), 1u);
  EXPECT_EQ(builds, 1);

  block = true;
  app = start();
  spawn_ocr_warmup(*app);
  std::thread warmup([&] { clock.run_threads(); });
  building.get_future().wait();
  auto ended = std::async(std::launch::async, [&] { app.reset(); });
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout) << "the end did not wait";
  release.set_value();
  ended.wait();
  warmup.join();
  EXPECT_EQ(builds, 2);
  // The unload checks that the ended applications left waiting do nothing.
  EXPECT_EQ(clock.pending_later(), 2u);
  clock.advance(kOcrUnloadPeriod);
}

// Idle rule: the check comes 600,000 ms after the use that armed it.
TEST(OcrLifetime, IdleUnloadAtExactlyTenMinutes) {
  struct Case {
    std::int64_t used_before_check;  // how long before the first check the engine was last used
    int checks;                      // until the unload
  } cases[] = {{600'000, 1}, {599'999, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used_before_check);
    World w;
    OcrLifetime life(w.parts());
    const Resident resident(life.engine(w.app));
    w.clock.advance(std::chrono::milliseconds(600'000 - c.used_before_check));
    life.touch(w.app);  // the same check stays armed
    ::testing::internal::CaptureStderr();
    w.clock.advance(std::chrono::milliseconds(c.used_before_check));
    EXPECT_EQ(resident(), c.checks > 1);
    w.clock.advance(kOcrUnloadPeriod);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ocr] engine idle-unloaded (10 min)\n");
    EXPECT_EQ(w.checks, c.checks);
    EXPECT_FALSE(resident());
    // Nothing waits once the engine is gone.
    EXPECT_EQ(w.clock.pending_later(), 0u);
  }
}

TEST(OcrLifetime, PressureUnloadsEarly) {
  struct Case {
    std::optional<double> pressure;
    const char* line;  // nullptr: idle rule only (the engine was just used)
  } cases[] = {{0.9, "[memwatch] early OCR unload at 90% commit\n"},
               {0.934, "[memwatch] early OCR unload at 93% commit\n"},
               {0.89, nullptr},
               {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    World w;
    w.pressure = {c.pressure};
    OcrLifetime life(w.parts());
    const Resident resident(life.engine(w.app));
    // Used just before the first check, so only pressure unloads then.
    w.clock.advance(kOcrUnloadPeriod - 1ms);
    life.touch(w.app);
    ::testing::internal::CaptureStderr();
    w.clock.advance(2 * kOcrUnloadPeriod);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_EQ(said, c.line);
      EXPECT_EQ(w.checks, 1);
    } else {
      // Not idle at the first check: armed again, then idle at the second.
      EXPECT_EQ(w.checks, 2);
      EXPECT_EQ(said, "[ocr] engine idle-unloaded (10 min)\n");
    }
    EXPECT_FALSE(resident());
  }
}

// A use while the check runs (here, while it reads the memory's state, after
// it disarmed itself) keeps the engine and arms the check that continues;
// the running one's re-arming then fails, so exactly one waits.
TEST(OcrLifetime, AUseWhileTheCheckRunsArmsTheCheckThatContinues) {
  World w;
  OcrLifetime life(w.parts());
  w.on_pressure = [&] { life.touch(w.app); };
  const Resident resident(life.engine(w.app));
  ::testing::internal::CaptureStderr();
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(w.checks, 1);
  EXPECT_TRUE(resident());
  EXPECT_EQ(w.clock.pending_later(), 1u);
  w.on_pressure = nullptr;
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_FALSE(resident());
}

TEST(OcrLifetime, ClockBefore1970NeverIdles) {
  World w;
  w.clock.set_system_ms(-5'000'000'000);
  w.pressure = {0.1, 0.95};
  OcrLifetime life(w.parts());
  const Resident resident(life.engine(w.app));
  ::testing::internal::CaptureStderr();
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_TRUE(resident());
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[memwatch] early OCR unload at 95% commit\n");
  EXPECT_EQ(w.checks, 2);
  EXPECT_FALSE(resident());
}

TEST(OcrLifetime, TimerThatCannotStart) {
  World w;
  w.clock.refuse_threads("Resource temporarily unavailable");
  OcrLifetime life(w.parts());
  ::testing::internal::CaptureStderr();
  const Resident resident(life.engine(w.app));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ocr] unload timer not started \u2014 engine stays resident\n");
  EXPECT_EQ(w.clock.pending_later(), 0u);
  w.clock.refuse_threads("");
  ASSERT_TRUE(life.engine(w.app));  // the next use tries again
  EXPECT_EQ(w.clock.pending_later(), 1u);
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_FALSE(resident());
}

TEST(OcrLifetime, ARunKeepsItsEngineThroughAnUnload) {
  World w;
  OcrLifetime life(w.parts());
  auto held = life.engine(w.app);
  ASSERT_TRUE(held);
  std::weak_ptr<OcrEngine> watch = *held;
  ::testing::internal::CaptureStderr();
  w.clock.advance(kOcrUnloadPeriod);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ocr] engine idle-unloaded (10 min)\n");
  EXPECT_FALSE(watch.expired());  // still ours
  auto fresh = life.engine(w.app);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *held);
  EXPECT_EQ(w.builds, 2);
  held = fail("dropped");
  EXPECT_TRUE(watch.expired());
}

// An engine whose code counts its give-backs and whose runs find nothing.
std::atomic<int> give_backs{0};
Result<ocr::EngineRun> run_nothing(ocr::Pipeline&, const ocr::PixelView&) { return ocr::EngineRun{}; }
void count_give_back(ocr::Pipeline&) { ++give_backs; }
void keep_pipeline(ocr::Pipeline*) {}
const ocr::EngineEntry kCountingEntry{.run = run_nothing, .give_back = count_give_back, .destroy = keep_pipeline};

OcrEngineHandle counting_engine() {
  static char token;
  auto e = std::make_shared<OcrEngine>();
  e->entry = &kCountingEntry;
  e->pipeline = std::unique_ptr<ocr::Pipeline, PipelineRelease>(reinterpret_cast<ocr::Pipeline*>(&token),
                                                                 PipelineRelease{keep_pipeline});
  return e;
}

// What a run took goes back once runs have paused for the delay, on the
// scheduler's clock: a run within it starts the wait again, a dropped engine
// is not waited for, and no thread is started for it.
TEST(OcrEngine, GivesBackOnceRunsHavePausedForTheDelay) {
  give_backs = 0;
  FakeScheduler clock;
  auto engine = counting_engine();
  const std::uint8_t px[3] = {};
  auto run = [&](platform::Scheduler* s) {
    std::lock_guard l(engine->lock);
    ASSERT_TRUE(engine->run(ocr::PixelView(1, 1, 3, px, 3), s));
  };
  run(&clock);
  clock.advance(kOcrGiveBackDelay - 500ms);
  EXPECT_EQ(give_backs, 0);
  run(&clock);
  clock.advance(kOcrGiveBackDelay - 500ms);
  EXPECT_EQ(give_backs, 0) << "the second run started the wait again";
  clock.advance(500ms);
  EXPECT_EQ(give_backs, 1);
  EXPECT_EQ(clock.pending_later(), 0u);

  run(&clock);
  run(&clock);
  clock.advance(kOcrGiveBackDelay);
  EXPECT_EQ(give_backs, 2) << "runs in a row give back once";
  run(nullptr);
  EXPECT_EQ(give_backs, 3) << "without a scheduler it comes at once";

  run(&clock);
  std::weak_ptr<OcrEngine> held = engine;
  engine.reset();
  EXPECT_TRUE(held.expired()) << "the waiting give-back does not hold the engine";
  clock.advance(kOcrGiveBackDelay);
  EXPECT_EQ(give_backs, 3);
  EXPECT_TRUE(clock.started_threads().empty());
}

}  // namespace
}  // namespace qarn
