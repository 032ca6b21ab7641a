/*
 * Watches the clipboard on a thread of its own and emits an event when its text changes.
 * watch_loop asks the platform for a change watch and, failing that, drops to polling_mode. Both
 * end in check_clipboard_pulse, which compares the text with the last one seen: the watch keeps
 * that in the shared state under check_lock, polling in a local variable.
 */
#include "input/clipboard_listener.hpp"

#include <cstdio>

#include "core/events.hpp"
#include "core/life_guard.hpp"
#include "core/memwatch.hpp"
#include "platform/clipboard_ext.hpp"
#include "platform/scheduler.hpp"

namespace qarn {

namespace {

// Never defined; it only picks the life guard, so both ways into watch_loop share one.
struct ClipboardWatchTag;

void console(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Every step holds the guard: the thread runs until the process ends, so
// the application may end between two of them.
template <class F>
bool while_alive(LifeGuard& alive, F step) {
  // The mutex stays held while step runs, so a step must be short and must not wait for changes.
  std::lock_guard lock(alive.mutex);
  if (alive.gone) return false;
  step();
  return true;
}

void polling_mode(App& app, LifeGuard& alive) {
  console(kClipboardFallbackLine);
  platform::Scheduler* scheduler = nullptr;
  std::string last;
  // Checks before the first pause, so text already present is announced at once. The pause itself
  // is outside the guard.
  do {
    if (!while_alive(alive, [&] {
          check_clipboard_pulse(app, last);
          scheduler = &app.scheduler();
        }))
      return;
  } while (scheduler->sleep(kClipboardPollInterval));
}

void watch_loop(App& app, LifeGuard& alive) {
  platform::ClipboardWatchSource* source = nullptr;
  // A placeholder failure, replaced as soon as there is a source; without one the next test
  // returns before its text is read.
  Result<std::unique_ptr<platform::ClipboardWatch>> watch = fail("not started");
  if (!while_alive(alive, [&] {
        clipboard_listener_state(app).watching.store(true);
        source = app.platform().clipboard_watch;
        if (source) watch = source->watch_clipboard();
      }))
    return;
  if (!source) {
    console("[clipboard] clipboard watch failed: this desktop announces no clipboard changes");
    return polling_mode(app, alive);
  }
  if (!watch) {
    console("[clipboard] " + watch.error().text);
    return polling_mode(app, alive);
  }
  // Text already on the clipboard at start is announced once.
  if (!while_alive(alive, [&] {
        auto& state = clipboard_listener_state(app);
        std::lock_guard lock(state.check_lock);
        check_clipboard_pulse(app, state.last_text);
      }))
    return;
  // The wait holds no lock; only the handling of each change takes the guard.
  while ((*watch)->wait_for_change())
    if (!while_alive(alive, [&] { clipboard_listener_notify(app); })) return;
}

}  // namespace

ClipboardListenerState& clipboard_listener_state(App& app) {
  // Owned by the handle through managed state; the handle outlives the
  // watch thread, which never ends before the process does.
  return *app.state_or_create<ClipboardListenerState>();
}

std::string last_clipboard_text(App& app) {
  auto& state = clipboard_listener_state(app);
  std::lock_guard lock(state.check_lock);
  return state.last_text;
}

// The caller must hold whatever lock protects last. An unreadable or empty clipboard leaves last
// alone, so copying "a", clearing and copying "a" again announces it once.
void check_clipboard_pulse(App& app, std::string& last) {
  auto* clipboard = app.platform().clipboard;
  if (!clipboard) return;
  auto text = clipboard->read_clipboard_text();
  if (!text || text->empty() || *text == last) return;
  last = std::move(*text);
  (void)emit_event(app, "mirel-pulse", nullptr);
  memwatch_check(app);
}

void clipboard_listener_notify(App& app) {
  auto& state = clipboard_listener_state(app);
  if (!state.watching.load()) return;
  std::lock_guard lock(state.check_lock);
  check_clipboard_pulse(app, state.last_text);
}

void clipboard_watch_thread(App& app) { watch_loop(app, *app_life_guard<ClipboardWatchTag>(app)); }

void start_clipboard_watch(App& app) {
  auto alive = app_life_guard<ClipboardWatchTag>(app);
  // The thread holds its own handle on the guard but only a reference to app, which it may use
  // only through while_alive.
  auto started = app.scheduler().start_thread("clipboard-watch", [&app, alive] { watch_loop(app, *alive); });
  if (!started)
    console("[clipboard] watch thread not started (" + started.error().text + ") \u2014 clipboard pulse unavailable");
}

}  // namespace qarn
