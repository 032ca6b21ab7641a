#pragma once
// Simulated keyboard input, keys named by Windows virtual-key codes.
#include <chrono>
#include <cstdint>

#include "util/result.hpp"

namespace qarn::platform {

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkAlt = 0x12;
inline constexpr std::uint16_t kVkLeftWin = 0x5B;
inline constexpr std::uint16_t kVkC = 0x43;

enum class KeyDirection { Press, Release, Click };

class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual Status simulate_key(std::uint16_t virtual_key, KeyDirection direction) = 0;
  // Releases every key this simulator pressed and has not released.
  virtual void release_held_keys() = 0;
  // Waits until no key other than a modifier is held down, at most limit:
  // while the key of a hot key is down, the keyboard is grabbed and typed
  // keys would reach us instead of the application in front. False when
  // the limit passed first.
  virtual bool wait_keys_released(std::chrono::milliseconds limit) = 0;
};

}  // namespace qarn::platform
