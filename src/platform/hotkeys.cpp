/*
 * Spells a hot key as text, modifiers in fixed order.
 */
#include "platform/hotkeys.hpp"

namespace qarn::platform {

std::string hotkey_combination_text(std::uint32_t mods, std::uint8_t key) {
  std::string out;
  if (mods & kHotkeyModControl) out += "Ctrl+";
  if (mods & kHotkeyModAlt) out += "Alt+";
  if (mods & kHotkeyModShift) out += "Shift+";
  if (mods & kHotkeyModSuper) out += "Win+";
  // With mods 0x0003, key 0x53 gives Ctrl+Alt+S.
  return out + char(key);
}

}  // namespace qarn::platform
