// The server's resource-id mask is in the connection's setup, which Xlib
// keeps in its internal display record.
#include <X11/Xlibint.h>
#undef Status

#include "platform/x11/x11_client_of.hpp"

namespace qarn::platform::x11 {

bool same_client(Display* display, unsigned long a, unsigned long b) {
  const unsigned long mask = display->resource_mask;
  return a != 0 && b != 0 && (a & ~mask) == (b & ~mask);
}

}  // namespace qarn::platform::x11
