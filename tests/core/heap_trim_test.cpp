#include "core/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "harness_app.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "support/await_answer.hpp"

namespace qarn {
namespace {

using std::chrono::milliseconds;

// How often the heap went back, as the program says it on standard error
// (captured from construction to the call).
struct TrimLines {
  TrimLines() { ::testing::internal::CaptureStderr(); }
  ~TrimLines() { (void)::testing::internal::GetCapturedStderr(); }
  int seen = 0;
  int count() {
    std::istringstream err(::testing::internal::GetCapturedStderr());
    ::testing::internal::CaptureStderr();
    for (std::string line; std::getline(err, line);) seen += line == kHeapTrimLine;
    return seen;
  }
};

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
    platform::fake::FakeScheduler& clock = harness.desktop().clock;
    harness.app().platform().scheduler = &clock;
    TrimLines trims;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const Step& s = cases[c][i];
      for (int n = 0; n < s.commands; ++n) ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
      clock.advance(milliseconds(s.advance_ms));
      EXPECT_EQ(trims.count(), s.trims) << "case " << c << " step " << i;
    }
    // At most one check waits at any time, and none once the heap went back.
    EXPECT_LE(clock.pending_later(), 1u) << "case " << c;
  }
}

// A check that no thread can wait for leaves the next command to arm one.
TEST(HeapTrim, ACheckThatCannotWaitIsArmedByTheNextCommand) {
  HarnessApp harness(std::nullopt);
  platform::fake::FakeScheduler& clock = harness.desktop().clock;
  harness.app().platform().scheduler = &clock;
  TrimLines trims;
  clock.refuse_threads("Resource temporarily unavailable");
  ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
  clock.refuse_threads("");
  clock.advance(kHeapTrimIdle);
  EXPECT_EQ(trims.count(), 0);
  ASSERT_TRUE(testing::call_command(harness.app(), "get_sticky_state"));
  clock.advance(kHeapTrimIdle);
  EXPECT_EQ(trims.count(), 1);
}

}  // namespace
}  // namespace qarn
