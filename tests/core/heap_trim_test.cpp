#include "core/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "harness_app.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "support/await_answer.hpp"

namespace qarn {
namespace {

using std::chrono::milliseconds;

TEST(HeapTrim, TheHeapGoesBackOnceAMinuteAfterTheLastCommand) {
  const int idle = static_cast<int>(kHeapTrimIdle.count());
  struct Step {
    int commands;    // through the dispatcher, now
    int advance_ms;  // then the clock moves on
    int trims;       // given back so far
  };
  std::vector<Step> steady(10, Step{1, idle / 2, 0});
  steady.push_back({0, idle / 2, 1});
  const std::vector<std::vector<Step>> cases = {
      // No command, no trim.
      {{0, 10 * idle, 0}},
      // One command: just before the minute nothing, at it once, and no more while idle.
      {{1, idle - 1, 0}, {0, 1, 1}, {0, 20 * idle, 1}},
      // A burst counts from its last command.
      {{50, idle / 2, 0}, {3, idle - 1, 0}, {0, 1, 1}},
      // Commands every half minute for five minutes keep the heap warm.
      steady,
      // Each idle spell after use gives back once.
      {{1, idle, 1}, {1, idle, 2}, {0, 5 * idle, 2}, {2, idle, 3}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    HarnessApp harness(std::nullopt);
    platform::fake::FakeScheduler clock;
    harness.app().platform().scheduler = &clock;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const Step& s = cases[c][i];
      for (int n = 0; n < s.commands; ++n) ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
      clock.advance(milliseconds(s.advance_ms));
      EXPECT_EQ(heap_trims(harness.app()), static_cast<std::uint64_t>(s.trims)) << "case " << c << " step " << i;
    }
    // At most one check waits at any time, and none once the heap went back.
    EXPECT_LE(clock.pending_later(), 1u) << "case " << c;
  }
}

// A check that no thread can wait for leaves the next command to arm one.
TEST(HeapTrim, ACheckThatCannotWaitIsArmedByTheNextCommand) {
  HarnessApp harness(std::nullopt);
  platform::fake::FakeScheduler clock;
  harness.app().platform().scheduler = &clock;
  clock.refuse_threads("Resource temporarily unavailable");
  ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
  clock.refuse_threads("");
  clock.advance(kHeapTrimIdle);
  EXPECT_EQ(heap_trims(harness.app()), 0u);
  ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
  clock.advance(kHeapTrimIdle);
  EXPECT_EQ(heap_trims(harness.app()), 1u);
}

}  // namespace
}  // namespace qarn
