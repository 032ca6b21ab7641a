// Outside input at its limits, through the harness binary as a separate
// process: nesting beyond the JSON bound, and the file-size limit reached
// while the settings are saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "harness_runner.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileLimits, CallsNestedBeyondTheBoundAreRefusedAndTheHarnessGoesOn) {
  ScratchDir data("deep");
  auto in = data / "in.jsonl";
  const std::string flyout =
      R"({"cmd":"show_flyout","args":{"x":0,"y":0,"width":10,"height":10,"payload":)" + nested(80000) + "}}";
  const std::string history =
      R"({"cmd":"add_to_local_history","args":{"entry":{"id":"a","deep":)" + nested(100000) + "}}}";
  write_file(in, flyout + "\n" + history + "\n" + R"({"cmd":"get_target_lang"})" + "\n");
  const std::string cmd = "timeout 60 '" + harness_path() + "' --data-dir '" + (data / "app").string() + "' < '" +
                          in.string() + "' > '" + (data / "out.jsonl").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string refused = R"({"error":"harness: invalid JSON: nested deeper than 512 levels"})";
  EXPECT_EQ(read_file(data / "out.jsonl"), refused + "\n" + refused + "\n" + R"({"answer":"French"})" + "\n");
}

TEST(HostileLimits, TheFileSizeLimitGivesTheWriteErrorNotASignal) {
  ScratchDir data("fsize");
  auto in = data / "in.jsonl";
  // 16 KiB of prompt against a 4 KiB limit (ulimit -f counts 1 KiB blocks).
  write_file(in, R"({"cmd":"save_custom_prompt","args":{"prompt":")" + std::string(16384, 'p') + "\"}}\n" +
                     R"({"cmd":"save_target_lang","args":{"lang":"German"}})" + "\n");
  // Only the harness has the limit: its output goes through a pipe.
  const std::string cmd =
      "bash -c '(ulimit -f 4; exec timeout 60 \"$0\" --data-dir \"$1\" < \"$2\") | cat > \"$3\"' '" + harness_path() +
      "' '" + (data / "app").string() + "' '" + in.string() + "' '" + (data / "out.jsonl").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream out(read_file(data / "out.jsonl"));
  std::vector<std::string> replies;
  for (std::string line; std::getline(out, line);)
    if (line.rfind(R"({"event")", 0) != 0) replies.push_back(line);
  ASSERT_EQ(replies.size(), 2u);
  const std::string& first = replies[0];
  const std::string& second = replies[1];
  EXPECT_EQ(first.rfind(R"({"error":"Failed to persist custom_prompt)", 0), 0u) << first;
  EXPECT_NE(first.find("File too large"), std::string::npos) << first;
  // The program went on: the next, small save fails the same way or succeeds,
  // but it answers.
  EXPECT_TRUE(second.rfind(R"({"answer":)", 0) == 0 || second.rfind(R"({"error":"Failed to persist)", 0) == 0)
      << second;
}

// A full disk: the settings file is larger than the harness may write, so
// every save fails. Each setter answers the failure, announces nothing, and
// reads back what the file still holds; the file keeps every setting.
TEST(HostileLimits, OnAFullDiskWhatIsAnsweredAndAnnouncedIsWhatIsOnDisk) {
  ScratchDir data("full");
  const Json before = {{"target_lang", "German"},
                       {"keep_open", true},
                       {"summon_shortcut", "Ctrl+Alt+Q"},
                       {"custom_prompt", "Be brief."},
                       {"translation_history", Json::array({{{"id", "old"}}})},
                       {"cached_user_avatar", std::string(6000, 'a')}};
  write_file(data / "app" / "mirel_focus.json", before.dump(2));
  struct Case {
    const char* save;
    Json args;
    const char* get;
    const char* words;  // of "Failed to persist {words}: "
    Json kept;
  } cases[] = {
      {"save_target_lang", {{"lang", "fr"}}, "get_target_lang", "target_lang", "German"},
      {"save_keep_open", {{"enabled", false}}, "get_keep_open", "keep_open", true},
      {"save_summon_shortcut", {{"shortcut", "Ctrl+Alt+W"}}, "get_summon_shortcut", "summon shortcut", "Ctrl+Alt+Q"},
      {"save_custom_prompt", {{"prompt", "short"}}, "get_custom_prompt", "custom_prompt", "Be brief."},
      {"add_to_local_history",
       {{"entry", {{"id", "new"}}}},
       "get_local_history",
       "translation_history",
       Json::array({{{"id", "old"}}})},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) {
    calls.push_back(call_line(c.save, c.args));
    calls.push_back(call_line(c.get));
  }
  auto replies = run_harness(data / "app", calls, "", 4);
  ASSERT_EQ(replies.size(), calls.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& saved = replies[2 * i];
    const std::string error = saved.line.value("error", "");
    EXPECT_TRUE(error.starts_with("Failed to persist " + std::string(c.words) + ": ")) << c.save << ": " << saved.line;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_TRUE(saved.events.empty()) << c.save << ": " << saved.events.size() << " events, first "
                                      << (saved.events.empty() ? "" : saved.events[0].name);
    EXPECT_EQ(replies[2 * i + 1].line, (Json{{"answer", c.kept}})) << c.get;
  }
  EXPECT_EQ(parse_json(read_file(data / "app" / "mirel_focus.json")).value(), before);
}

}  // namespace
}  // namespace qarn
