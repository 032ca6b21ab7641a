#pragma once
// Many X programs (xterm, Qt's) keep owning PRIMARY after the user has
// cleared the highlight, with nothing on the wire to show it: the owner,
// its TIMESTAMP and its text stay. What does show it is the user's input
// after the selection was made: a left click, or a key typed without Ctrl,
// Alt or Win. This watch follows PRIMARY's owner changes and that input on
// a connection and thread of its own, and keeps only their times.
#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <memory>

#include "util/result.hpp"

namespace qarn::platform::x11 {

class ClearWatch {
 public:
  // Fails where the server has no XInput 2.2 or XFIXES.
  static Result<std::unique_ptr<ClearWatch>> start(const char* display_name);
  ~ClearWatch();
  ClearWatch(const ClearWatch&) = delete;
  ClearWatch& operator=(const ClearWatch&) = delete;

  // Whether input that may have cleared the current PRIMARY selection came
  // after it was made (or after the watch began, for a selection older than
  // the watch). `asker` is the caller's own connection: through it the watch
  // is made to catch up with everything the server did before this call,
  // waiting at most limit.
  bool cleared_since_selected(Display* asker, std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit ClearWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
