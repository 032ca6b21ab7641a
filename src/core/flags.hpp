#pragma once
// The flags shared by the window-event rules, the window commands, the
// settings, the memory watchdog and the idle heap trim, owned by the
// application handle: single atomics. Every write is a sequentially
// consistent store, every read an atomic load; no rule relies on an order
// between two of them but the idle heap trim (core/heap_trim.cpp).
#include <atomic>
#include <cstdint>

namespace qarn {

struct AppFlags {
  std::atomic<bool> sticky{false};
  std::atomic<bool> keep_open{false};
  std::atomic<bool> dragging{false};
  // Set once by the setup step, never cleared.
  std::atomic<bool> show_on_ready{false};
  // The user dragged `main` somewhere: from then on it opens where it was.
  std::atomic<bool> main_placed_by_user{false};
  // The last resize, in milliseconds since 1970; 0 means never.
  std::atomic<std::uint64_t> focus_debounce_ms{0};
  // The memory watchdog may warn; cleared by a warning, set again once the
  // pressure has eased.
  std::atomic<bool> memwatch_armed{true};
  // The idle heap trim: the last command on the scheduler's steady clock, in
  // milliseconds; whether a check waits.
  std::atomic<std::int64_t> last_command_ms{0};
  std::atomic<bool> heap_trim_armed{false};
};

}  // namespace qarn
