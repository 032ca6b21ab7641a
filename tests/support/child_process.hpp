#pragma once
// A program a test starts (no shell) and ends with it: its standard input
// and output piped to the test, sent to /dev/null or left as the test's own;
// its lines read back with a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qarn::testing {

struct ChildOptions {
  enum class Stream { Inherit, Pipe, Discard };
  // Pipe: the test writes to it with say(); the child ends at its end.
  Stream input = Stream::Inherit;
  // Pipe: the test reads it with line().
  Stream output = Stream::Inherit;
  Stream errors = Stream::Inherit;
  // How the child is ended: first given `grace` to end by itself (its input
  // closed), then sent `end_signal`.
  int end_signal = SIGKILL;
  std::chrono::milliseconds grace{1000};
};

class ChildProcess {
 public:
  // args[0] is looked up on PATH unless it holds a slash.
  explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {}) : options_(options) {
    using Stream = ChildOptions::Stream;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options.input == Stream::Pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (options.output == Stream::Pipe && ::pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.input == Stream::Pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (options.input == Stream::Discard) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.output == Stream::Pipe) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (options.output == Stream::Discard) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (options.errors == Stream::Discard) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    stop();
    if (from_ >= 0) ::close(from_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One line to its input.
  void say(const std::string& command) {
    std::string l = command + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line of its output, or "" after `limit` or at its end.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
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

  // Ends it as the options say and waits for it; again: nothing.
  void stop() {
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
    if (pid_ <= 0) return;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + options_.grace;
    while (!(ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) {
      ::kill(pid_, options_.end_signal);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  static void close_pair(int (&fds)[2]) {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd);
  }

  ChildOptions options_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace qarn::testing
