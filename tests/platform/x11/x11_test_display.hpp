#pragma once
// A second client of the test's X server: it types through XTest, as the
// user would, and owns a focused window that hears the keys typed into it.
// GoogleTest comes before the X headers, whose macros (None, Bool, ...)
// would otherwise break it; Xlib's Status macro would hide ours.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#undef Status

#include <chrono>
#include <cstdlib>
#include <functional>

namespace qarn::testing {

class TestDisplay {
 public:
  TestDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (!d_) return;
    if (window_) XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }
  Display* get() const { return d_; }

  KeyCode code(KeySym sym) { return XKeysymToKeycode(d_, sym); }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(d_, code(sym), press ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  // Locks or unlocks modifier bits (CapsLock is LockMask, NumLock Mod2Mask).
  void lock_modifiers(unsigned mask, bool on) {
    XkbLockModifiers(d_, XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(d_, False);
  }
  bool key_down(KeySym sym) {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    KeyCode c = code(sym);
    return keys[c / 8] & (1 << (c % 8));
  }

  // A mapped window with the input focus, hearing key presses.
  ::Window focused_window() {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d_, window_);
    XEvent ev;
    wait_event([&](const XEvent& e) { return e.type == MapNotify; }, &ev);
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
    return window_;
  }

  // Reads events until match says yes, at most limit; false on time-out.
  bool wait_event(const std::function<bool(const XEvent&)>& match, XEvent* out = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (match(ev)) {
          if (out) *out = ev;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* d_;
  ::Window window_ = 0;
};

// The X tests run under the test command's virtual display.
#define QARN_REQUIRE_DISPLAY(td)                                          \
  do {                                                                    \
    if (!std::getenv("DISPLAY") || !(td)) GTEST_SKIP() << "no X display"; \
  } while (0)

}  // namespace qarn::testing
