#pragma once
// A test whose desktop needs a process of its own (GTK opens one display per
// process; a compositor runs its session's programs) runs this test program
// again as its desktop part: the tests a filter names, with a variable set
// that tells the part it is the part.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace qarn::testing {

// This process is a desktop part (its variable is set).
inline bool is_desktop_part(const char* variable) { return std::getenv(variable) != nullptr; }

// The file of this test program, to run it again.
inline std::filesystem::path this_test_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Runs the tests `filter` names in a new process of this program, with
// `env` added to this one's environment (the part's variable among them),
// its output the test's own; true when they all passed.
inline bool run_desktop_part(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
  ChildProcess part({this_test_program().string(), "--gtest_filter=" + filter}, {.environment = env});
  return part.started() && part.wait() == 0;
}

}  // namespace qarn::testing
