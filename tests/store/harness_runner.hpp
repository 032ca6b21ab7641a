#pragma once
// Runs the command harness binary as a separate process, the way a person
// or script would, and splits its output into one reply per call.
#include <cstdlib>
#include <string>
#include <vector>

#include "store_test_app.hpp"

namespace qarn::testing {

struct HarnessReply {
  std::vector<Event> events;
  Json line;  // {"answer": ...} or {"error": ...}
};

inline std::string harness_path() { return std::string(QARN_BINARY_DIR) + "/tools/qarn-harness"; }

// env: "NAME=value" words put before the harness command.
inline std::vector<HarnessReply> run_harness(const fs::path& data_dir, const std::vector<Json>& calls,
                                             const std::string& env = "") {
  ScratchDir scratch("harness");
  std::string input;
  for (const Json& c : calls) input += c.dump() + "\n";
  write_file(scratch / "in.jsonl", input);
  std::string cmd = "env " + env + " timeout 60 '" + harness_path() + "' --data-dir '" + data_dir.string() + "' < '" +
                    (scratch / "in.jsonl").string() + "' > '" + (scratch / "out.jsonl").string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<HarnessReply> replies(1);
  std::istringstream out(read_file(scratch / "out.jsonl"));
  std::string line;
  while (std::getline(out, line)) {
    Json j = parse_json(line).value_or(Json());
    if (j.contains("event")) {
      replies.back().events.push_back({j["event"].get<std::string>(), j["payload"]});
    } else {
      replies.back().line = j;
      replies.emplace_back();
    }
  }
  replies.pop_back();
  EXPECT_EQ(replies.size(), calls.size());
  return replies;
}

inline Json call_line(const std::string& cmd, Json args = Json::object()) { return Json{{"cmd", cmd}, {"args", args}}; }

}  // namespace qarn::testing
