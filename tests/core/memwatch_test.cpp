/*
 * Checks the warning about scarce system memory: when it is sent, when it may be sent again, and
 * how the figures are read and worded. Figures go in directly through memwatch_check_with, or
 * through the application's CommitStatusSource with memwatch_check, and the warnings come out as
 * window events. Whether the next rise may warn is remembered between checks, so the order of
 * steps matters.
 */
#include "core/memwatch.hpp"

#include <gtest/gtest.h>

#include "harness_app.hpp"

using namespace qarn;

namespace {

// Figures whose pressure is exactly p (limit 10000).
std::optional<CommitStatus> at(double p) { return CommitStatus{10000.0, 10000.0 - p * 10000.0}; }

TEST(Memwatch, WarnsOncePerRiseAndReArmsBelowTheLowerThreshold) {
  struct Step {
    std::optional<CommitStatus> status;
    bool warns;
  };
  // Pressure is the used share of the limit: at(0.91) leaves 900 of 10000 available. In the first
  // sequence 0.91 warns, 0.93, 0.87 and 0.92 stay silent, 0.80 re-arms and 0.95 warns again. A
  // limit of zero, or more available than the limit, counts as unreadable.
  const std::vector<std::vector<Step>> sequences = {
      {{at(0.91), true}, {at(0.93), false}, {at(0.87), false}, {at(0.92), false}, {at(0.80), false}, {at(0.95), true}},
      {{at(0.90), true}},  // at the threshold warns
      {{at(0.8999), false}},
      {{at(0.95), true}, {at(0.85), false}, {at(0.95), false}},     // 0.85 does not re-arm
      {{at(0.95), true}, {at(0.8499), false}, {at(0.95), true}},    // just below does
      {{at(0.95), true}, {std::nullopt, false}, {at(0.90), true}},  // unreadable figures re-arm
      {{at(0.95), true}, {CommitStatus{0, 0}, false}, {at(0.91), true}},
      {{at(0.95), true}, {CommitStatus{10, 20}, false}, {at(0.91), true}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    // A handle of its own: it starts armed, whatever the one before went through.
    HarnessApp harness(std::nullopt);
    int warnings = 0;
    for (std::size_t i = 0; i < sequences[s].size(); ++i) {
      bool warned = memwatch_check_with(harness.app(), sequences[s][i].status);
      EXPECT_EQ(warned, sequences[s][i].warns) << "sequence " << s << " step " << i;
      warnings += warned;
    }
    // Taken once after all steps, so the events must match the number of checks that returned
    // true.
    auto events = harness.windows().take_events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(warnings));
    for (auto& e : events) {
      EXPECT_EQ(e.name, "system-memory-pressure");
      EXPECT_EQ(e.payload_json, "null");
    }
  }
}

TEST(Memwatch, ReadsTheFiguresOfTheManagedSource) {
  // The fake desktop's own figures, not the machine's: calm, then pressed.
  HarnessApp harness(std::nullopt);
  memwatch_check(harness.app());
  EXPECT_TRUE(harness.windows().take_events().empty());
  auto source = harness.app().state<CommitStatusSource>();
  ASSERT_NE(source, nullptr);
  // Replaces the reader inside the shared source, so the next check on the same application sees
  // the new figures.
  source->read = [] { return at(0.95); };
  memwatch_check(harness.app());
  auto events = harness.windows().take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "system-memory-pressure");
}

TEST(Memwatch, LineAndMeminfo) {
  EXPECT_EQ(memwatch_line(0.9), "[memwatch] commit pressure 90% \u2014 warned");
  EXPECT_EQ(memwatch_line(0.9349), "[memwatch] commit pressure 93% \u2014 warned");
  EXPECT_EQ(memwatch_line(1.0), "[memwatch] commit pressure 100% \u2014 warned");

  auto st = parse_meminfo(
      "MemTotal:       1000 kB\nMemFree: 5 kB\nMemAvailable:    250 kB\nSwapTotal: 1000 kB\nSwapFree: 750 kB\n");
  ASSERT_TRUE(st);
  // Memory and swap are added up and turned from kB into bytes: 1000 + 1000 for the limit, 250 +
  // 750 available, hence a pressure of 0.5. MemFree plays no part.
  EXPECT_DOUBLE_EQ(st->limit, 2000.0 * 1024);
  EXPECT_DOUBLE_EQ(st->available, 1000.0 * 1024);
  EXPECT_DOUBLE_EQ(*commit_pressure(st), 0.5);
  EXPECT_FALSE(parse_meminfo("garbage"));
  EXPECT_TRUE(read_commit_status());  // this machine has /proc/meminfo
}

}  // namespace
