/*
 * Swaps in an Xlib error handler for the whole process, so a lock is held from constructor to
 * destructor: traps in other threads queue up, and a thread must not open a second one inside its
 * first.
 */
#include "platform/x11/x11_error_trap.hpp"

#include <mutex>

namespace qarn::platform::x11 {

namespace {

using Handler = int (*)(Display*, XErrorEvent*);

std::mutex trap_mutex;
Display* trapped_display = nullptr;
int trapped_code = 0;
Handler previous_handler = nullptr;

int trap_handler(Display* d, XErrorEvent* e) {
  if (d == trapped_display) {
    if (trapped_code == 0) trapped_code = e->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  trap_mutex.lock();
  // Errors of requests made before the scope still go to the earlier handler.
  XSync(display_, False);
  trapped_display = display_;
  trapped_code = 0;
  previous_handler = XSetErrorHandler(trap_handler);
  previous_ = previous_handler;
}

int XErrorTrap::sync() {
  XSync(display_, False);
  return trapped_code;
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(previous_);
  trapped_display = nullptr;
  previous_handler = nullptr;
  trap_mutex.unlock();
}

std::string x_error_text(Display* display, int code) {
  char buf[256] = {};
  XGetErrorText(display, code, buf, sizeof buf);
  return buf;
}

}  // namespace qarn::platform::x11
