#pragma once
// Tells the interface ("mirel-pulse") whenever the clipboard's text changes,
// from the thread `clipboard-watch`: on the backend's change notification,
// or by reading the clipboard every 500 ms where there is none.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/app.hpp"

namespace qarn {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{500};

inline constexpr const char* kClipboardFallbackLine =
    "[clipboard] listener init failed \u2014 falling back to 500ms polling";

// One check: a readable, non-empty text that differs from last becomes last,
// and "mirel-pulse" goes out, followed by memwatch_check.
void check_clipboard_pulse(App& app, std::string& last);

// The thread's body: listener mode returns when the watch ends; polling mode
// when the scheduler cuts a pause short; both once the application ends.
void clipboard_watch_thread(App& app);

// What the listener mode keeps, owned by the application handle: whether
// the watch thread has started, and the last text with its lock.
struct ClipboardListenerState {
  std::atomic<bool> watching{false};
  std::mutex check_lock;
  std::string last_text;
};
ClipboardListenerState& clipboard_listener_state(App& app);
// The listener mode's last text.
std::string last_clipboard_text(App& app);

// One change notification in listener mode (what the window procedure
// does); ignored until the watch thread has started.
void clipboard_listener_notify(App& app);

// Starts `clipboard-watch` without waiting for it; a thread that cannot be
// started is reported on standard error and the caller carries on.
void start_clipboard_watch(App& app);

}  // namespace qarn
