#pragma once
// Whether two X resources were made by one client: a client's ids share
// the bits above the server's resource-id mask.
#include <X11/Xlib.h>
#undef Status

namespace qarn::platform::x11 {

bool same_client(Display* display, unsigned long a, unsigned long b);

}  // namespace qarn::platform::x11
