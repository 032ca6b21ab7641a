#pragma once
// System-wide hot keys. Modifiers and keys use the Windows numbering
// (MOD_* bits, virtual-key codes), so identifiers match on every backend.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::platform {

inline constexpr std::uint32_t kHotkeyModAlt = 0x0001;
inline constexpr std::uint32_t kHotkeyModControl = 0x0002;
inline constexpr std::uint32_t kHotkeyModShift = 0x0004;
inline constexpr std::uint32_t kHotkeyModSuper = 0x0008;

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;  // virtual-key code, 'A'..'Z' are 0x41..0x5A
  std::uint32_t id = 0;
  HotkeyState state = HotkeyState::Pressed;
};

// Called on the service's own thread; it must return at once and must not
// call back into the service.
using HotkeyHandler = std::function<void(const HotkeyEvent&)>;

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Refused when the combination is taken (by us or another program).
  virtual Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                 HotkeyHandler handler) = 0;
  virtual Status unregister_all_hotkeys() = 0;
  // The same with what the hot key is for: a stable name and the words the
  // user knows it by, which a desktop that binds shortcuts itself lists.
  virtual Status register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                       HotkeyHandler handler, std::string_view /*name*/,
                                       std::string_view /*description*/) {
    return register_hotkey(modifiers, key, id, std::move(handler));
  }
  // Why registered hot keys do not reach the program everywhere (said to
  // the user beside each of them); nothing where they do.
  virtual std::optional<std::string> reach_limit() const { return std::nullopt; }
  // The same for one registered hot key, where they differ.
  virtual std::optional<std::string> reach_limit_of(std::uint32_t id) const {
    (void)id;
    return reach_limit();
  }
};

// The combination as the settings write it: Ctrl+Alt+Shift+Win+S.
std::string hotkey_combination_text(std::uint32_t modifiers, std::uint8_t key);

}  // namespace qarn::platform
