#include "input/clipboard_listener.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "bridge/events.hpp"
#include "app/memwatch.hpp"
#include "platform/clipboard_ext.hpp"

namespace qarn {

namespace {

std::atomic<App*>& listener_app() {
  static std::atomic<App*> app{nullptr};
  return app;
}

void console(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}


void polling_mode(App& app) {
  console(kClipboardFallbackLine);
  auto placed = app.state<ClipboardListenerEnv>();
  auto sleep = placed && placed->sleep ? placed->sleep : std::function<bool(std::chrono::milliseconds)>(
                                                             [](std::chrono::milliseconds d) {
                                                               std::this_thread::sleep_for(d);
                                                               return true;
                                                             });
  std::string last;
  do {
    check_clipboard_pulse(app, last);
  } while (sleep(kClipboardPollInterval));
}

}  // namespace

std::mutex& clipboard_check_lock() {
  static std::mutex m;
  return m;
}

std::string& last_clipboard_text() {
  static std::string text;
  return text;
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

void clipboard_listener_notify() {
  App* app = listener_app().load();
  if (!app) return;
  std::lock_guard lock(clipboard_check_lock());
  check_clipboard_pulse(*app, last_clipboard_text());
}

void clipboard_watch_thread(App& app) {
  App* expected = nullptr;
  listener_app().compare_exchange_strong(expected, &app);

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
    std::lock_guard lock(clipboard_check_lock());
    check_clipboard_pulse(app, last_clipboard_text());
  }
  while ((*watch)->wait_for_change()) clipboard_listener_notify();
}

void start_clipboard_watch(App& app) {
  try {
    std::thread t([&app] {
      pthread_setname_np(pthread_self(), "clipboard-watch");
      clipboard_watch_thread(app);
    });
    t.detach();
  } catch (const std::system_error& e) {
    console(std::string("[clipboard] watch thread not started (") + e.what() +
            ") \u2014 clipboard pulse unavailable");
  }
}

void reset_clipboard_listener_for_tests() {
  listener_app().store(nullptr);
  std::lock_guard lock(clipboard_check_lock());
  last_clipboard_text().clear();
}

}  // namespace qarn
