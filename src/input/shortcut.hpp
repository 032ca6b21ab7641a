#pragma once
// Shortcut texts ("Ctrl+Alt+Z") and their parsed form, numbered as the
// hot-key service numbers modifiers and keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hotkeys.hpp"
#include "util/result.hpp"

namespace qarn {

struct Shortcut {
  std::uint32_t modifiers = 0;  // platform::kHotkeyMod* bits
  std::uint32_t id = 0;         // modifiers << 16 | key
  std::uint8_t key = 0;         // 'A'..'Z'
  bool operator==(const Shortcut&) const = default;
};

std::uint32_t shortcut_id(std::uint32_t modifiers, std::uint8_t key);

Result<Shortcut> parse_shortcut(std::string_view text);

// A letter alone, or with Shift alone, is what the user types: registered
// as a global shortcut, it would be taken from every program. Such a
// shortcut is refused with this text.
bool shortcut_has_command_modifier(const Shortcut& s);
// The longest shortcut text taken, as the stored ones (a few modifiers and a
// letter fit many times over).
inline constexpr std::size_t kShortcutTextMaxBytes = 256;

inline constexpr const char* kNeedsModifierText = "a global shortcut needs Ctrl, Alt or Win besides its letter";

// What can be registered as a global shortcut: a text that parses, with
// Ctrl, Alt or Win.
Result<Shortcut> parse_global_shortcut(std::string_view text);

// The three global shortcuts in the order they are registered, with the
// names the settings give their rows.
inline constexpr std::array<const char*, 3> kShortcutLabels = {"Summon Ghost", "Screen Snipe", "Translate Screen"};

// Why a shortcut cannot have the combination of the shortcut at holder.
std::string shortcut_taken_text(std::size_t holder);

}  // namespace qarn
