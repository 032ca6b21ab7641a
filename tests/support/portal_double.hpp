#pragma once
// The stand-in for the desktop's portal (tests/platform/wayland/
// portal_double.py), run from a test: on a private bus of its own, or on
// the session bus it is started on ("--bus", "session"), with its lines
// read back and commands written to it; and other programs driven so.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qarn::testing {

// A program that reads commands on its standard input and says lines on
// its output, ended with the test (at the end of its input, or killed a
// second later).
class LineChild : public ChildProcess {
 public:
  explicit LineChild(std::vector<std::string> args)
      : ChildProcess(std::move(args), {.input = ChildOptions::Stream::Pipe, .output = ChildOptions::Stream::Pipe}) {}
};

// The stand-in, its bus, and the lines it says.
class PortalDouble : public LineChild {
 public:
  explicit PortalDouble(std::vector<std::string> args) : LineChild(with_program(std::move(args))) {
    auto first = line();
    if (first.starts_with("address ")) address_ = first.substr(8);
  }
  const std::string& address() const { return address_; }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", QARN_PORTAL_DOUBLE});
    return args;
  }
  std::string address_;
};

inline bool have_double() {
  return std::filesystem::exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0 &&
         std::system("command -v dbus-daemon >/dev/null") == 0;
}

}  // namespace qarn::testing
