/*
 * Keeps one set of callbacks in the App's managed state, replaced as a whole under a mutex.
 */
#include "windows/upcalls.hpp"

#include <mutex>

#include "core/app.hpp"

namespace qarn {

namespace {

struct HeldUpcalls {
  std::mutex mutex;
  WindowUpcalls calls;
};

}  // namespace

void give_window_upcalls(App& app, WindowUpcalls upcalls) {
  auto held = app.state_or_create<HeldUpcalls>();
  std::lock_guard lock(held->mutex);
  held->calls = std::move(upcalls);
}

WindowUpcalls window_upcalls(App& app) {
  auto held = app.state_or_create<HeldUpcalls>();
  std::lock_guard lock(held->mutex);
  // Returned as a copy, so callers run the callbacks after the lock is released.
  return held->calls;
}

}  // namespace qarn
