#pragma once
// Catches the X errors of one connection for the length of a scope, and
// hands the errors of every other connection (GTK's) to the handler that
// was installed before.
#include <X11/Xlib.h>
#undef Status

#include <string>

namespace qarn::platform::x11 {

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server to handle every request so far; the first error
  // code seen in the scope, or 0 (Success).
  int sync();

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

std::string x_error_text(Display* display, int code);

}  // namespace qarn::platform::x11
