// Through the command harness, on an empty data folder: every setting
// command answers its default, saves, sends its event; the file matches the
// golden file; a second harness process reads everything back.
#include <gtest/gtest.h>

#include "harness_runner.hpp"
#include "store/setting_descriptors.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

// Picks the value a setting is saved with, used both for the save call and for the later checks,
// so it has to give the same result each time. A bool is the opposite of its default: a lost save
// then reads back as the default and fails.
Json harness_value(const SettingDescriptor& d) {
  if (d.type == SettingType::Bool) return !d.default_bool;
  // A shortcut setter stores only what can be registered, each its own.
  if (d.key == "summon_shortcut") return " ctrl + shift + q ";
  if (d.key == "snipe_shortcut") return "Alt+W";
  if (d.key == "translate_screen_shortcut") return "Win+Shift+E";
  // The key is part of the text, so a value stored under another setting's key shows. The two-byte
  // é, the quotes, the tab and the slash put UTF-8 and JSON escaping to the test.
  return "set " + std::string(d.key) + " caf\xc3\xa9 \"q\"\t/";
}

TEST(HarnessSettings, EveryCommandRoundTripsThroughTwoProcesses) {
  ScratchDir scratch("golden");
  auto data = scratch / "com.brenwick.qarn";
  std::vector<Json> calls;
  for (const auto& d : setting_descriptors()) {
    // The read goes before the save, while the default still holds. The checks below rely on this
    // order: setting n has its replies at 2n and 2n + 1.
    calls.push_back(call_line(std::string(d.get_command)));
    calls.push_back(call_line(std::string(d.save_command), Json{{std::string(d.arg), harness_value(d)}}));
  }
  calls.push_back(call_line("add_to_local_history",
                            {{"entry", {{"id", "h1"}, {"created_at", "2026-01-01T00:00:00Z"}, {"text", "one"}}}}));
  calls.push_back(call_line("add_to_local_history", {{"entry", {{"id", "h2"}, {"text", "two"}}}}));
  // The entryId here is the first entry's created_at, not its id "h1".
  calls.push_back(call_line("update_local_history_entry",
                            {{"entryId", "2026-01-01T00:00:00Z"}, {"patch", {{"text", "ONE"}, {"starred", true}}}}));
  calls.push_back(call_line("add_ticket_history_entry", {{"entry", {{"id", "t1"}, {"type", "bug"}}}}));
  calls.push_back(
      call_line("save_cached_user",
                {{"name", "Ann"}, {"avatar", "https://example.invalid/a.png"}, {"email", "ann@example.invalid"}}));

  auto first = run_harness(data, calls);
  ASSERT_EQ(first.size(), calls.size());
  std::size_t i = 0;
  for (const auto& d : setting_descriptors()) {
    const Json v = harness_value(d);
    const auto& got = first[i++];
    EXPECT_EQ(got.line, (Json{{"answer", setting_default(d)}})) << d.get_command;
    EXPECT_TRUE(got.events.empty());
    const auto& saved = first[i++];
    EXPECT_EQ(saved.line, (Json{{"answer", nullptr}})) << d.save_command << " " << saved.line.dump();
    // Stops the test here if no event came, since events[0] and begin() + 1 need at least one.
    ASSERT_GE(saved.events.size(), 1u);
    EXPECT_EQ(saved.events[0].name, "store://change");
    EXPECT_EQ(saved.events[0].payload["key"], d.key);
    std::vector<Event> own(saved.events.begin() + 1, saved.events.end());
    if (d.event.empty()) {
      EXPECT_TRUE(own.empty()) << d.save_command;
    } else {
      EXPECT_EQ(own, (std::vector<Event>{{std::string(d.event), v}})) << d.save_command;
    }
  }
  // i goes on from twice the number of settings, which leaves the five history, ticket and user
  // calls.
  for (; i < first.size(); ++i) EXPECT_EQ(first[i].line, (Json{{"answer", nullptr}})) << i;

  const std::string golden = read_file(fs::path(QARN_SOURCE_DIR) / "tests/fixtures/store/mirel_focus.json");
  ASSERT_FALSE(golden.empty());
  // Compared byte for byte, so layout and member order count, and a changed harness_value needs a
  // changed golden file.
  EXPECT_EQ(read_file(data / "mirel_focus.json"), golden);

  std::vector<Json> reads;
  for (const auto& d : setting_descriptors()) reads.push_back(call_line(std::string(d.get_command)));
  reads.push_back(call_line("get_local_history"));
  reads.push_back(call_line("get_ticket_history"));
  reads.push_back(call_line("get_cached_user"));
  // A new process on the same folder has only the disk to read from.
  auto second = run_harness(data, reads);
  ASSERT_EQ(second.size(), reads.size());
  i = 0;
  for (const auto& d : setting_descriptors())
    EXPECT_EQ(second[i++].line, (Json{{"answer", harness_value(d)}})) << d.get_command;
  auto golden_json = parse_json(golden).value();
  EXPECT_EQ(second[i++].line["answer"], golden_json["translation_history"]);
  EXPECT_EQ(second[i++].line["answer"], golden_json["support_tickets"]);
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(second[i++].line["answer"].dump(),
            R"({"name":"Ann","avatar":"https://example.invalid/a.png","email":"ann@example.invalid"})");
  // Reading changes nothing on disk (the exit save rewrites the same text).
  EXPECT_EQ(read_file(data / "mirel_focus.json"), golden);
}

}  // namespace
}  // namespace qarn
