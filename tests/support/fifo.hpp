#pragma once
// For tests of code that must not block on a FIFO put where a file belongs:
// the call runs on a thread of its own, and one that is still blocked at the
// deadline is set free by opening the FIFO's other ends, so that a fault
// fails the test instead of hanging the suite.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace qarn::testing {

// True when fn returned within the deadline.
inline bool returns_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& fn,
                                 std::chrono::seconds deadline = std::chrono::seconds(20)) {
  // A writer set free here must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread call([&fn, done] {
    fn();
    done->store(true);
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool returned = done->load();
  while (!done->load()) {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[4096];
    if (reader >= 0)
      while (::read(reader, sink, sizeof sink) > 0) {}
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  call.join();
  return returned;
}

}  // namespace qarn::testing
