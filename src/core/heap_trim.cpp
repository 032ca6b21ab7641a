/*
 * Trims the heap after a full idle span. Each command stamps its time and schedules a check if
 * none waits; a check that fires too early schedules itself again for the remainder. The flag
 * heap_trim_armed keeps this to one waiting check.
 */
#include "core/heap_trim.hpp"

#include <malloc.h>

#include "core/app.hpp"
#include "core/life_guard.hpp"
#include "platform/scheduler.hpp"
#include "util/line_sink.hpp"

namespace qarn {

namespace {

using std::chrono::milliseconds;

struct HeapTrimTag;

std::int64_t steady_ms(App& app) {
  return std::chrono::duration_cast<milliseconds>(app.scheduler().steady_now().time_since_epoch()).count();
}

milliseconds idle_for(App& app) { return milliseconds(steady_ms(app) - app.flags().last_command_ms.load()); }

void trim_when_idle(App& app);

void arm(App& app, milliseconds delay) {
  // Nothing waits: the next command tries again.
  if (!run_later_while_alive(app, app_life_guard<HeapTrimTag>(app), delay, [&app] { trim_when_idle(app); }))
    app.flags().heap_trim_armed.store(false);
}

void trim_when_idle(App& app) {
  auto& flags = app.flags();
  // With the last command 45 s ago, the next check comes in 15 s; the flag stays set meanwhile.
  if (const auto idle = idle_for(app); idle < kHeapTrimIdle) return arm(app, kHeapTrimIdle - idle);
  flags.heap_trim_armed.store(false);
  // A command that came meanwhile found the check still armed and left it to this one.
  if (idle_for(app) < kHeapTrimIdle) {
    // A command arriving after the clear may have armed its own check; the exchange lets one side
    // win.
    if (!flags.heap_trim_armed.exchange(true)) arm(app, kHeapTrimIdle);
    return;
  }
  ::malloc_trim(0);
  stderr_line(std::string(kHeapTrimLine));
}

}  // namespace

void note_command(App& app) {
  auto& flags = app.flags();
  // Stamped before the flag is read: trim_when_idle clears the flag and then reads the stamp, so
  // one of the two notices the other.
  flags.last_command_ms.store(steady_ms(app));
  if (!flags.heap_trim_armed.load() && !flags.heap_trim_armed.exchange(true)) arm(app, kHeapTrimIdle);
}

}  // namespace qarn
