#pragma once
// A test whose desktop needs a process of its own (GTK opens one display per
// process; a compositor runs its session's programs) runs this test program
// again as its desktop part: the tests a filter names, with a variable set
// that tells the part it is the part.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qarn::testing {

// This process is a desktop part (its variable is set).
inline bool is_desktop_part(const char* variable) { return std::getenv(variable) != nullptr; }

// The file of this test program, to run it again.
inline std::filesystem::path this_test_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Runs the tests `filter` names in a new process of this program, with
// `env` added to this one's environment (the part's variable among them),
// its output the test's own; true when they all passed.
inline bool run_desktop_part(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || var.starts_with(name + "=");
    if (!replaced) vars.push_back(var);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = this_test_program().string(), filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filter_arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qarn::testing
