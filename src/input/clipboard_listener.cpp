#include "input/clipboard_listener.hpp"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/events.hpp"
#include "core/memwatch.hpp"
#include "platform/clipboard_ext.hpp"

namespace qarn {

namespace {

void console(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void polling_mode(App& app) {
  console(kClipboardFallbackLine);
  auto placed = app.state<ClipboardListenerEnv>();
  auto sleep = placed && placed->sleep
                   ? placed->sleep
                   : std::function<bool(std::chrono::milliseconds)>([](std::chrono::milliseconds d) {
                       std::this_thread::sleep_for(d);
                       return true;
                     });
  std::string last;
  do {
    check_clipboard_pulse(app, last);
  } while (sleep(kClipboardPollInterval));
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

void clipboard_watch_thread(App& app) {
  clipboard_listener_state(app).watching.store(true);

  auto* source = platform::clipboard_watch_source(app.platform());
  if (!source) {
    console("[clipboard] clipboard watch failed: this desktop announces no clipboard changes");
    return polling_mode(app);
  }
  auto watch = source->watch_clipboard();
  if (!watch) {
    console("[clipboard] " + watch.error());
    return polling_mode(app);
  }
  {
    // Text already on the clipboard at start is announced once.
    auto& state = clipboard_listener_state(app);
    std::lock_guard lock(state.check_lock);
    check_clipboard_pulse(app, state.last_text);
  }
  while ((*watch)->wait_for_change()) clipboard_listener_notify(app);
}

void start_clipboard_watch(App& app) {
  try {
    std::thread t([&app] {
      pthread_setname_np(pthread_self(), "clipboard-watch");
      clipboard_watch_thread(app);
    });
    t.detach();
  } catch (const std::system_error& e) {
    console(std::string("[clipboard] watch thread not started (") + e.what() + ") \u2014 clipboard pulse unavailable");
  }
}

}  // namespace qarn
