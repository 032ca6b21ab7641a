#pragma once
// Whether the application still lives, for threads that outlive the call
// that started them (a delayed check, the recognition warm-up): such a
// thread runs its body holding the guard's mutex, and the application's end
// waits for a running one, then marks the guard gone, so a thread that
// starts or wakes later does nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/app.hpp"

namespace qarn {

struct LifeGuard {
  std::mutex mutex;
  // Set under the mutex; read without it only where the application's end
  // cannot run meanwhile (on the loop thread that ends it).
  std::atomic<bool> gone = false;
};

// One guard per user (Tag), kept as application state: the state's end is
// the application's, and one user's long body never holds up another's.
template <class Tag>
std::shared_ptr<LifeGuard> app_life_guard(App& app) {
  struct Keeper {
    std::shared_ptr<LifeGuard> guard = std::make_shared<LifeGuard>();
    ~Keeper() {
      std::lock_guard lock(guard->mutex);
      guard->gone = true;
    }
  };
  return app.state_or_create<Keeper>()->guard;
}

// Waits delay_ms off the calling thread, then calls fn; a replaceable part
// of managed state, so that tests run delayed work by hand.
using DelayedRunner = std::function<void(int delay_ms, std::function<void()> fn)>;

// fn after delay_ms, holding alive's mutex, and not at all once the
// application has ended. Through runner when it is set, else on a short
// detached thread of its own; a call that cannot get its thread is skipped.
void run_later_while_alive(const DelayedRunner& runner, std::shared_ptr<LifeGuard> alive, int delay_ms,
                           std::function<void()> fn);

}  // namespace qarn
