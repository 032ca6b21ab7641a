// A launch of the program reduced to its single-instance part, for the tests
// that restart it for real: the same acquire, listener and restart body
// (restart_app) as the program, on the fake desktop, whose restart starts
// this executable again with what the restart hands over.
//
//   qarn-instance-child DIR REPORT [ARG...]
//
// DIR "-" takes the folder the program chooses from the environment.
//
// A first instance appends "first PID adopted" (it took the lock over from
// the process it restarts) or "first PID fresh" to REPORT, then "link ARG"
// for every argument a later launch hands it. The argument "restart" makes
// it restart, "quit" makes it end. Exit codes: 0 handed over or ended, 1
// not every argument handed over, 4 an error, 5 a running instance never
// answered.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"
#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/spawn.hpp"
#include "util/ordered_json.hpp"
#include "windows/window_commands.hpp"

using namespace qarn;

namespace {

std::string report_path;

void report(const std::string& line) {
  // One write per line with O_APPEND: lines of several processes never mix.
  int fd = ::open(report_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::mutex mutex;
std::condition_variable cv;
bool done = false;

void finish() {
  std::lock_guard lock(mutex);
  done = true;
  cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  report_path = argv[2];
  // What a restart starts again: this executable with the first launch's
  // arguments, never a later launch's.
  const std::vector<std::string> program{argv[0], argv[1], argv[2]};
  std::vector<std::string> args(argv, argv + argc);
  const bool inherited = std::getenv(kInheritedInstanceVar) != nullptr;

  auto instance = dir == "-"
                      ? acquire_single_instance(args)
                      : acquire_single_instance_at({dir, dir}, args, "/", AcquireOptions{std::chrono::seconds(20)});
  if (!instance) {
    report("error " + instance.error().text);
    return 4;
  }
  if (instance->handed_over()) return end_second_launch(*instance, args.size());
  // A "quit" that finds no instance has nothing to end.
  for (const auto& a : args)
    if (a == "quit") return 0;
  if (instance->role() == SingleInstance::Role::Busy) {
    report("busy " + std::to_string(::getpid()));
    return 5;
  }
  report("first " + std::to_string(::getpid()) + (inherited ? " adopted" : " fresh"));

  platform::fake::FakeDesktop desktop;
  // The restart starts this executable again for real.
  desktop.windows.on_restart([&program](const platform::RestartHandOff& hand_off) -> Status {
    QARN_TRY_STATUS(platform::spawn_with_hand_off(program, hand_off));
    finish();
    return {};
  });
  App app(desktop.platform(), AppPaths{}, program);
  std::thread restarter;
  app.listen("deep-link-received", [&](std::string_view, const std::string& payload_json) {
    auto payload = parse_json(payload_json);
    if (!payload || !payload->is_string()) return;
    const std::string arg = payload->get<std::string>();
    if (arg == argv[0] || arg == dir || arg == report_path) return;
    report("link " + arg);
    if (arg == "quit") finish();
    // As restart_app runs: on a worker, not on the thread of the hand-over.
    if (arg == "restart" && !restarter.joinable())
      restarter = std::thread([&app] {
        if (auto failed = commands::restart_app(app))
          report("restart failed: " + (*failed ? std::string() : failed->error().text));
      });
  });
  if (auto listening = start_listening(std::move(*instance), app); !listening) {
    report("error " + listening.error().text);
    return 4;
  }
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [] { return done; });
  }
  if (restarter.joinable()) restarter.join();
  return 0;
}
