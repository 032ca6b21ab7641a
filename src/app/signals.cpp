#include "app/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include "core/app.hpp"
#include "util/fd.hpp"
#include "windows/tray.hpp"

namespace qarn {

namespace {

// A handler reaches nothing but this: the write end of the pipe the watcher
// reads. Signals belong to the process, so this is the process's one.
std::atomic<int> quit_pipe_write{-1};

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const int fd = quit_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

Status quit_on_signals(App& app) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail("signals", "pipe: " + errno_text());
  UniqueFd read_end(p[0]);
  // The handler must never block: a full pipe already says "quit".
  (void)::fcntl(p[1], F_SETFL, O_NONBLOCK);
  quit_pipe_write.store(p[1]);
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  // The same signal again ends the process at once, should the quit hang.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return fail("signals", "sigaction: " + errno_text());
  return app.scheduler().start_thread("qarn-signals", [&app, in = std::make_shared<UniqueFd>(std::move(read_end))] {
    char c = 0;
    ssize_t n;
    do n = ::read(in->get(), &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) on_tray_menu(app, "quit");
  });
}

}  // namespace qarn
