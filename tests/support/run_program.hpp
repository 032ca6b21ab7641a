#pragma once
// Another program run from a test, without a shell, to its end.
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qarn::testing {

// Runs a program (no shell); true when it exits 0. Its output goes to out
// when given.
inline bool run_program(const std::vector<std::string>& args, std::string* out = nullptr) {
  using Stream = ChildOptions::Stream;
  ChildProcess child(args, {.output = out ? Stream::Pipe : Stream::Discard, .errors = Stream::Discard});
  if (!child.started()) return false;
  if (out) *out += child.read_all();
  return child.exit_code() == 0;
}

}  // namespace qarn::testing
