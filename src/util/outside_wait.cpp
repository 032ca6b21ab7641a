#include "util/outside_wait.hpp"

namespace qarn {

namespace {
thread_local OutsideWaitHandler current_handler;
}

void set_outside_wait_handler(const OutsideWaitHandler& handler) { current_handler = handler; }

// The handler is copied: one set while the wait lasts does not see its end.
OutsideWait::OutsideWait() : handler_(current_handler) {
  if (handler_.begin) handler_.begin(handler_.context);
}

OutsideWait::~OutsideWait() {
  if (handler_.end) handler_.end(handler_.context);
}

}  // namespace qarn
