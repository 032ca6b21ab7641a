#pragma once
// An X server of a test's own (Xvfb, or Xorg with the dummy driver), ended
// with the test: the server picks a free display and names it on its
// standard output (-displayfd).
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qarn::testing {

class XServer {
 public:
  // program and its arguments, without -displayfd.
  explicit XServer(std::vector<std::string> argv) {
    if (argv.empty()) return;
    argv.insert(argv.begin() + 1, {"-displayfd", "1"});
    using Stream = ChildOptions::Stream;
    // The server ends with the test, even one that crashes, and keeps none
    // of the test runner's pipes open.
    server_.emplace(std::move(argv), ChildOptions{.input = Stream::Discard,
                                                  .output = Stream::Pipe,
                                                  .errors = Stream::Discard,
                                                  .ends_with_test = true,
                                                  .end_signal = SIGTERM,
                                                  .grace = std::chrono::milliseconds(0)});
    // The pipe stays open: a server that writes more there must not fail for it.
    const std::string number = server_->line(std::chrono::seconds(60));
    if (!number.empty()) name_ = ":" + number;
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // Empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  std::optional<ChildProcess> server_;
  std::string name_;
};

}  // namespace qarn::testing
