/*
 * Ties work handed to the scheduler to the application's life, by a wrapper that looks at the
 * shared guard just before the work would run.
 */
#include "core/life_guard.hpp"

#include "platform/scheduler.hpp"

namespace qarn {

namespace {

std::function<void()> guarded(std::shared_ptr<LifeGuard> alive, std::function<void()> fn) {
  return [alive = std::move(alive), fn = std::move(fn)] {
    // Held throughout fn, so the Keeper's destructor blocks until fn returns; fn must not end the
    // application itself, or it would wait on its own lock.
    std::lock_guard lock(alive->mutex);
    if (alive->gone) return;
    fn();
  };
}

}  // namespace

bool run_later_while_alive(App& app, std::shared_ptr<LifeGuard> alive, std::chrono::milliseconds delay,
                           std::function<void()> fn) {
  return app.scheduler().run_later(delay, guarded(std::move(alive), std::move(fn)));
}

bool post_while_alive(App& app, std::shared_ptr<LifeGuard> alive, std::function<void()> fn) {
  return app.scheduler().post([alive = std::move(alive), fn = std::move(fn)] {
    if (!alive->gone) fn();
  });
}

Status start_while_alive(App& app, std::shared_ptr<LifeGuard> alive, const std::string& name,
                         std::function<void()> body) {
  return app.scheduler().start_thread(name, guarded(std::move(alive), std::move(body)));
}

}  // namespace qarn
