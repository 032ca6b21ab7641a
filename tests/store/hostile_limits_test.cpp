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

}  // namespace
}  // namespace qarn
