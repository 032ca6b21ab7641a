#pragma once
// Process-wide flags shared by the window-event rules, the window commands
// and the settings: single atomics made on first use with false or 0. Every
// write is a sequentially consistent store, every read an atomic load. Header
// only, so that every area can use them without a link dependency.
#include <atomic>
#include <cstdint>

namespace qarn {

inline std::atomic<bool>& sticky_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline std::atomic<bool>& keep_open_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline std::atomic<bool>& dragging_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Set once by the setup step, never cleared.
inline std::atomic<bool>& show_on_ready_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Milliseconds since 1970; 0 means never.
inline std::atomic<std::uint64_t>& focus_debounce_ms() {
  static std::atomic<std::uint64_t> ms{0};
  return ms;
}

}  // namespace qarn
