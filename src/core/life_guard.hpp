#pragma once
// Whether the application still lives, for threads that outlive the call
// that started them (a delayed check, the recognition warm-up): such a
// thread runs its body holding the guard's mutex, and the application's end
// waits for a running one, then marks the guard gone, so a thread that
// starts or wakes later does nothing.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// fn after delay on the application's scheduler, holding alive's mutex, and
// not at all once the application has ended. False when it could not be
// scheduled (fn is then dropped).
bool run_later_while_alive(App& app, std::shared_ptr<LifeGuard> alive, std::chrono::milliseconds delay,
                           std::function<void()> fn);
inline bool run_later_while_alive(App& app, std::shared_ptr<LifeGuard> alive, int delay_ms, std::function<void()> fn) {
  return run_later_while_alive(app, std::move(alive), std::chrono::milliseconds(delay_ms), std::move(fn));
}

// fn on the event loop, and not at all once the application has ended
// (checked there without the mutex: the loop thread is the one that ends
// it). False when there is no loop to take it.
bool post_while_alive(App& app, std::shared_ptr<LifeGuard> alive, std::function<void()> fn);

// body on the scheduler's thread called name, holding alive's mutex
// throughout, and not at all once the application has ended.
Status start_while_alive(App& app, std::shared_ptr<LifeGuard> alive, const std::string& name,
                         std::function<void()> body);

}  // namespace qarn
