#pragma once
// Openbox on the test's display for the length of one test, as the desktop
// a user has: it decides focus, stacking and minimising. It leaves nothing
// behind for the tests after it on the shared display.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace qarn::testing {

class OpenboxOnDisplay {
 public:
  OpenboxOnDisplay() = default;
  OpenboxOnDisplay(const OpenboxOnDisplay&) = delete;
  OpenboxOnDisplay& operator=(const OpenboxOnDisplay&) = delete;
  ~OpenboxOnDisplay() { stop(); }

  // Starts it unless a window manager runs there already; false when none runs.
  bool start() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    if (running(d)) {
      XCloseDisplay(d);
      return true;
    }
    before_ = root_properties(d);
    openbox_.emplace(
        std::vector<std::string>{"openbox", "--sm-disable"},
        ChildOptions{.ends_with_test = true, .end_signal = SIGTERM, .grace = std::chrono::milliseconds(0)});
    bool up = false;
    for (int i = 0; i < 200 && !(up = running(d)); ++i) usleep(50'000);
    XCloseDisplay(d);
    return up;
  }

  void stop() {
    if (!openbox_) return;
    openbox_.reset();
    forget();
  }

 private:
  static bool running(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                                 &data) == Success &&
              n == 1;
    if (data) XFree(data);
    return up;
  }

  static std::vector<Atom> root_properties(Display* d) {
    int n = 0;
    Atom* atoms = XListProperties(d, DefaultRootWindow(d), &n);
    std::vector<Atom> out(atoms, atoms + (atoms ? n : 0));
    if (atoms) XFree(atoms);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Openbox leaves its root properties behind (_NET_ACTIVE_WINDOW among
  // them): the tests after this one would read a stale active window and a
  // window manager that is gone.
  void forget() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (Atom a : root_properties(d))
      if (!std::binary_search(before_.begin(), before_.end(), a)) XDeleteProperty(d, DefaultRootWindow(d), a);
    XSync(d, False);
    XCloseDisplay(d);
  }

  std::optional<ChildProcess> openbox_;
  std::vector<Atom> before_;
};

}  // namespace qarn::testing
