#pragma once
// A program a test starts (no shell) and ends with it: its standard input
// and output piped to the test, sent to /dev/null or left as the test's own;
// its standard error also into a file; its environment the test's own with
// additions, or only what the test gives; its lines read back with a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qarn::testing {

struct ChildOptions {
  enum class Stream { Inherit, Pipe, Discard, File };
  // Pipe: the test writes to it with say(); the child ends at its end.
  // File: read from input_file.
  Stream input = Stream::Inherit;
  // Pipe: the test reads it with line(). File: into output_file.
  Stream output = Stream::Inherit;
  // File: into errors_file.
  Stream errors = Stream::Inherit;
  // The files of Stream::File; those written are made anew, or added to
  // with append_files.
  std::filesystem::path input_file, output_file, errors_file;
  bool append_files = false;
  // Set (or replaced) in the child's environment; with inherit_environment
  // false, the whole of it.
  std::vector<std::pair<std::string, std::string>> environment;
  bool inherit_environment = true;
  // The child is sent SIGTERM when the test's process ends, even by a crash
  // (for servers that would otherwise outlive it).
  bool ends_with_test = false;
  // How the child is ended: first given `grace` to end by itself (its input
  // closed), then sent `end_signal`.
  int end_signal = SIGKILL;
  std::chrono::milliseconds grace{1000};
};

class ChildProcess {
 public:
  // args[0] is looked up on PATH unless it holds a slash.
  explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {}) : options_(std::move(options)) {
    using Stream = ChildOptions::Stream;
    if (args.empty()) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options_.input == Stream::Pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (options_.output == Stream::Pipe && ::pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      return;
    }
    // What each of the child's standard streams becomes: a pipe's end or a file.
    const int written = O_WRONLY | O_CREAT | (options_.append_files ? O_APPEND : O_TRUNC);
    struct Place {
      int fd;
      int from = -1;  // a pipe's end, else the file below
      const char* path = nullptr;
      int flags = 0;
    };
    std::vector<Place> places;
    auto place = [&](int fd, Stream s, int pipe_end, int flags, const std::filesystem::path& file) {
      if (s == Stream::Pipe) places.push_back({fd, pipe_end});
      if (s == Stream::Discard) places.push_back({fd, -1, "/dev/null", flags & ~(O_CREAT | O_APPEND | O_TRUNC)});
      if (s == Stream::File) places.push_back({fd, -1, file.c_str(), flags});
    };
    place(0, options_.input, in[0], O_RDONLY, options_.input_file);
    place(1, options_.output, out[1], written, options_.output_file);
    place(2, options_.errors, -1, written, options_.errors_file);

    if (options_.ends_with_test) {
      // Only a fork can ask for a signal at its parent's end; between fork and
      // exec the child calls only what is safe in a copy of a threaded process.
      const std::string program = resolve(args[0]);
      const pid_t parent = ::getpid();
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        for (const auto& p : places) {
          const int fd = p.path ? ::open(p.path, p.flags, 0600) : p.from;
          if (fd < 0 || ::dup2(fd, p.fd) < 0) ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
    } else {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      for (const auto& p : places) {
        if (p.path) posix_spawn_file_actions_addopen(&fa, p.fd, p.path, p.flags, 0600);
        else posix_spawn_file_actions_adddup2(&fa, p.from, p.fd);
      }
      if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
    }
    if (pid_ <= 0) pid_ = -1;
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept { swap(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      close_output();
      swap(o);
    }
    return *this;
  }
  ~ChildProcess() {
    stop();
    close_output();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One line to its input; false when it could not all be written.
  bool say(const std::string& command) {
    std::string_view l;
    const std::string text = command + "\n";
    for (l = text; !l.empty();) {
      const ssize_t n = ::write(to_, l.data(), l.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      l.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Its input ends (as at stop()).
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Nothing more is read: what it writes to its output after fails.
  void close_output() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

  // The next line of its output (without its end), or none after `limit`
  // (nothing waited for at 0) or at the output's end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (from_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The next line of its output, or "" after `limit` or at its end.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(5)) { return read_line(limit).value_or(""); }
  // Lines until one that starts with prefix (that one), or "".
  std::string line_starting(const std::string& prefix) {
    for (std::string l; !(l = line()).empty();)
      if (l.starts_with(prefix)) return l;
    return "";
  }
  // All it writes to its output until its end (for `limit` at most).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string all;
    while (from_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    all.insert(0, buffer_);
    buffer_.clear();
    return all;
  }

  // Its wait status once it has ended by itself, waited for up to `limit`
  // (0: only looked at); none while it runs or when it never started.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (reap(WNOHANG)) return status_;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Its wait status, waited for as long as it runs; -1 when it never started.
  int wait() {
    if (!status_ && pid_ > 0) reap(0);
    return status_.value_or(-1);
  }
  // Its exit code once it has ended within `limit`: -2 when a signal ended
  // it, -1 when it never started or still ran (it is ended then, as by stop()).
  int exit_code(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto status = wait(limit);
    if (!status) {
      stop();
      return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
  }

  // Sends sig at once and waits for its end: its wait status, -1 when it
  // never started.
  int end_now(int sig) {
    close_input();
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
    return wait();
  }

  // Ends it as the options say and waits for it: its wait status, -1 when
  // it never started; again: the same.
  int stop() {
    close_input();
    if (pid_ <= 0) return -1;
    if (!wait(options_.grace)) end_now(options_.end_signal);
    return status_.value_or(-1);
  }

 private:
  static void close_pair(int (&fds)[2]) {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd);
  }

  // KEY=value for every variable the child starts with.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    if (options_.inherit_environment)
      for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options_.environment)
          replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
        if (!replaced) env.emplace_back(entry);
      }
    for (const auto& [name, value] : options_.environment) env.push_back(name + "=" + value);
    return env;
  }

  // The file that args[0] names, looked up on PATH as posix_spawnp does.
  static std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return name;
  }

  bool reap(int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {}
    if (got == pid_) status_ = status;
    else if (got < 0) status_ = -1;  // no longer ours to wait for
    return status_.has_value();
  }

  void swap(ChildProcess& o) noexcept {
    std::swap(options_, o.options_);
    std::swap(pid_, o.pid_);
    std::swap(status_, o.status_);
    std::swap(to_, o.to_);
    std::swap(from_, o.from_);
    std::swap(buffer_, o.buffer_);
  }

  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace qarn::testing
