#include "core/life_guard.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace qarn {

void run_later_while_alive(const DelayedRunner& runner, std::shared_ptr<LifeGuard> alive, int delay_ms,
                           std::function<void()> fn) {
  auto guarded = [alive = std::move(alive), fn = std::move(fn)] {
    std::lock_guard lock(alive->mutex);
    if (alive->gone) return;
    fn();
  };
  if (runner) return runner(delay_ms, std::move(guarded));
  try {
    std::thread([delay_ms, guarded = std::move(guarded)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      guarded();
    }).detach();
  } catch (const std::system_error&) {}
}

}  // namespace qarn
