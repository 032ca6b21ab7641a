// Round trip of a trivial command through the dispatcher: from the call to
// its answer, across the run time's worker pool. Prints the median and the
// 99th percentile.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bridge/command_table.hpp"
#include "core/dispatch.hpp"
#include "harness_app.hpp"

using namespace qarn;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const char* cmd = argc > 2 ? argv[2] : "get_sticky_state";
  HarnessApp harness(std::nullopt);
  App& app = harness.app();
  std::vector<double> micros;
  micros.reserve(n);
  std::mutex m;
  std::condition_variable cv;
  for (int i = 0; i < n + 1000; ++i) {
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    invoke_command(app, Invocation{cmd, Json::object(), nullptr, std::make_shared<Responder>([&](Answer) {
                                     std::lock_guard lock(m);
                                     done = true;
                                     cv.notify_one();
                                   })});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    auto end = std::chrono::steady_clock::now();
    if (i >= 1000) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());  // after warm-up
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%s round trip over %d calls: median %.1f us, p99 %.1f us\n", cmd, n, micros[micros.size() / 2],
              micros[static_cast<std::size_t>(micros.size() * 0.99)]);
  return 0;
}
