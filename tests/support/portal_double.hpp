#pragma once
// The stand-in for the desktop's portal (tests/platform/wayland/
// portal_double.py), run from a test: on a private bus of its own, or on
// the session bus it is started on ("--bus", "session"), with its lines
// read back and commands written to it; and other programs driven so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qarn::testing {

// A program that reads commands on its standard input and says lines on
// its output, ended with the test.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineChild() {
    if (to_ >= 0) ::close(to_);  // it ends at the end of its input
    if (pid_ > 0) {
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  void say(const std::string& command) {
    std::string l = command + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line, or "" after 5 s.
  std::string line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines until one that starts with prefix (that one), or "".
  std::string line_starting(const std::string& prefix) {
    for (std::string l; !(l = line()).empty();)
      if (l.starts_with(prefix)) return l;
    return "";
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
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
