/*
 * Checks what a shortcut text parses to (modifiers, one letter key and an id made from both) and
 * the error a refused text gives. The two tables show the same reading from both sides: the text
 * is split at each plus sign, and neither case nor blanks around the parts matter.
 */
#include <gtest/gtest.h>

#include "input/shortcut.hpp"

namespace qarn {
namespace {

using namespace platform;

struct ParseCase {
  const char* text;
  std::uint32_t modifiers;
  char key;
};

constexpr std::uint32_t kCtrlAlt = kHotkeyModControl | kHotkeyModAlt;

TEST(ShortcutParse, AcceptedTexts) {
  // The last letter wins (Ctrl+A+B gives B) and a repeated modifier counts once. A letter without
  // modifiers parses too; refusing it is left to the registration.
  const ParseCase cases[] = {
      {"Ctrl+Alt+Z", kCtrlAlt, 'Z'},
      {" ctrl + alt + z ", kCtrlAlt, 'Z'},
      {"Ctrl+A+B", kHotkeyModControl, 'B'},
      {"Z", 0, 'Z'},
      {"a", 0, 'A'},
      {"Win+S", kHotkeyModSuper, 'S'},
      {"Meta+S", kHotkeyModSuper, 'S'},
      {"Super+S", kHotkeyModSuper, 'S'},
      {"Command+S", kHotkeyModSuper, 'S'},
      {"Control+Shift+Alt+Win+Q", kCtrlAlt | kHotkeyModShift | kHotkeyModSuper, 'Q'},
      {"Ctrl+Ctrl+X", kHotkeyModControl, 'X'},
      // White_Space beyond ASCII: a no-break space and an ideographic space.
      {"\u00a0Shift\u3000+t", kHotkeyModShift, 'T'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_shortcut(c.text);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->modifiers, c.modifiers);
    EXPECT_EQ(s->key, static_cast<std::uint8_t>(c.key));
    EXPECT_EQ(s->id, c.modifiers << 16 | static_cast<std::uint32_t>(c.key));
  }
}

TEST(ShortcutParse, IdentifierKeepsTheHotKeyNumbering) {
  // MOD_ALT 1 | MOD_CONTROL 2, shifted, with the virtual key of Z.
  EXPECT_EQ(parse_shortcut("Ctrl+Alt+Z")->id, 0x0003005Au);
  // Shift is 4 and Win 8, together 0xC in the upper half; T is 0x54 in the lower.
  EXPECT_EQ(parse_shortcut("Shift+Win+T")->id, 0x000C0054u);
  EXPECT_EQ(parse_shortcut("ctrl+alt+z"), parse_shortcut("Alt+Ctrl+Z"));
  EXPECT_NE(parse_shortcut("Ctrl+Z"), parse_shortcut("Alt+Z"));
}

TEST(ShortcutParse, RefusedTexts) {
  // One bad part refuses the whole text even when a letter follows, as F1 does in Ctrl+F1+Q. An
  // empty part counts as a bad key, so the first message is for a text made of modifiers alone.
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Alt", "No key specified in shortcut"},
      {"Ctrl+Alt+1", "Unsupported key: 1"},
      {"Ctrl+F1", "Unsupported key: F1"},
      {"Ctrl+Space", "Unsupported key: SPACE"},
      {"Ctrl+tab", "Unsupported key: TAB"},
      {"", "Unsupported key: "},
      {"Ctrl+", "Unsupported key: "},
      {"Ctrl++Z", "Unsupported key: "},
      {"+", "Unsupported key: "},
      {"Ctrl Alt+Z", "Unsupported key: CTRL ALT"},
      {"Ctrl+F1+Q", "Unsupported key: F1"},
      {"Ctrl+Alt+Z+", "Unsupported key: "},
      // Full case mapping: ß upper-cases to SS, which is no letter key.
      {"Ctrl+\u00df", "Unsupported key: SS"},
      {"Ctrl+\u00e9", "Unsupported key: \u00c9"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto s = parse_shortcut(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, error);
  }
}

}  // namespace
}  // namespace qarn
