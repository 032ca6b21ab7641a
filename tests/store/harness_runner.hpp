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

// env: "NAME=value" words put before the harness command. file_limit_kib:
// the largest file the harness may write (ulimit -f), as on a full disk;
// its output goes through a pipe, which the limit does not touch.
inline std::vector<HarnessReply> run_harness(const fs::path& data_dir, const std::vector<Json>& calls,
                                             const std::string& env = "", unsigned file_limit_kib = 0) {
  ScratchDir scratch("harness");
  std::string input;
  for (const Json& c : calls) input += c.dump() + "\n";
  write_file(scratch / "in.jsonl", input);
  const std::string run = "env " + env + " timeout 60 '" + harness_path() + "' --data-dir '" + data_dir.string() +
                          "' < '" + (scratch / "in.jsonl").string() + "'";
  const std::string to = "'" + (scratch / "out.jsonl").string() + "'";
  write_file(scratch / "run.sh", file_limit_kib ? "set -o pipefail\n(ulimit -f " + std::to_string(file_limit_kib) +
                                                      "; exec " + run + ") | cat > " + to + "\n"
                                                : run + " > " + to + "\n");
  std::string cmd = "bash '" + (scratch / "run.sh").string() + "'";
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
