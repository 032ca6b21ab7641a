#pragma once
// Another program run by a test as a real process (no shell), with its own
// additions to the environment, its standard input and output as pipes,
// and its standard error in a file when asked. Ended with the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qarn::testing {

class EnvChild {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set (or replaced) for the child
    std::string stderr_file;                 // empty: the test's own
  };

  EnvChild() = default;
  EnvChild(const EnvChild&) = delete;
  EnvChild& operator=(const EnvChild&) = delete;
  EnvChild(EnvChild&& o) noexcept { *this = std::move(o); }
  EnvChild& operator=(EnvChild&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(buffered_, o.buffered_);
    return *this;
  }
  ~EnvChild() { end(SIGKILL); }

  static std::optional<EnvChild> start(const std::vector<std::string>& args, const Options& options = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && options.env.count(std::string(entry.substr(0, eq)))) continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!options.stderr_file.empty())
      posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EnvChild child;
    const int rc = posix_spawnp(&child.pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    child.in_ = in[1];
    child.out_ = out[0];
    if (rc != 0) {
      child.pid_ = -1;
      return std::nullopt;
    }
    return child;
  }

  pid_t pid() const { return pid_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of its output (without the newline), waited for up to
  // timeout; none at its end or when the time is up.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Sends sig and waits for the end: its wait status, -1 when it was not running.
  int end(int sig = SIGTERM) {
    close_input();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace qarn::testing
