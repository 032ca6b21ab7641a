/*
 * Turns shortcut texts such as "Ctrl+Alt+Z" into modifier bits, one letter and a combined id, and
 * words the refusals. The text is cut at each '+'; every part is trimmed and upper-cased through
 * ICU, then tried as a modifier word and after that as a letter A to Z. The check for global use
 * parses first and then demands Ctrl, Alt or Win, so a syntax error is reported before a missing
 * modifier. Nothing is kept between calls.
 */
#include "input/shortcut.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "util/utf8.hpp"

namespace qarn {

namespace {

// Full Unicode upper-casing (root locale), so that "ß" becomes "SS" and a
// part can only match a word or letter the way the user reads it.
std::string upper(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::string valid = utf8::sanitize(s);
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  // The call above only measures: without a buffer ICU gives the length and sets an overflow
  // error. ICU functions do nothing when handed a failure code, so err is reset before every
  // further call.
  err = U_ZERO_ERROR;
  std::u16string in(static_cast<std::size_t>(n16), u'\0');
  u_strFromUTF8(in.data(), n16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  int32_t nu = u_strToUpper(nullptr, 0, in.data(), n16, "", &err);
  err = U_ZERO_ERROR;
  std::u16string up(static_cast<std::size_t>(nu), u'\0');
  u_strToUpper(up.data(), nu, in.data(), n16, "", &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, up.data(), nu, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(n8), '\0');
  u_strToUTF8(out.data(), n8, nullptr, up.data(), nu, &err);
  if (U_FAILURE(err)) return valid;
  return out;
}

// Expects upper-cased text. 0 means "not a modifier", which parse_shortcut relies on to go on to
// the letter test.
std::uint32_t modifier_of(std::string_view word) {
  using namespace platform;
  if (word == "ALT") return kHotkeyModAlt;
  if (word == "CTRL" || word == "CONTROL") return kHotkeyModControl;
  if (word == "SHIFT") return kHotkeyModShift;
  if (word == "WIN" || word == "META" || word == "SUPER" || word == "COMMAND") return kHotkeyModSuper;
  return 0;
}

}  // namespace

// The key fills the low bits and the modifiers start at bit 16, so the two can't overlap:
// modifiers 3 with 'Z' (90) give 196608 + 90 = 196698.
std::uint32_t shortcut_id(std::uint32_t modifiers, std::uint8_t key) { return modifiers << 16 | key; }

bool shortcut_has_command_modifier(const Shortcut& s) {
  return (s.modifiers & (platform::kHotkeyModControl | platform::kHotkeyModAlt | platform::kHotkeyModSuper)) != 0;
}

Result<Shortcut> parse_global_shortcut(std::string_view text) {
  Shortcut s = QARN_TRY(parse_shortcut(text));
  if (!shortcut_has_command_modifier(s)) return fail(kNeedsModifierText);
  return s;
}

// holder is an index into kShortcutLabels; at() throws std::out_of_range for 3 or more.
std::string shortcut_taken_text(std::size_t holder) {
  return std::string("already used by ") + kShortcutLabels.at(holder) + ". Choose another combination.";
}

// "ctrl + z" gives the parts "CTRL" and "Z": the first sets a bit, the second the key. A repeated
// modifier changes nothing, as bits are or-ed.
Result<Shortcut> parse_shortcut(std::string_view text) {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string part = upper(utf8::trim(raw));
    if (std::uint32_t m = modifier_of(part)) {
      modifiers |= m;
    } else if (part.size() == 1 && part[0] >= 'A' && part[0] <= 'Z') {
      key = static_cast<std::uint8_t>(part[0]);
    } else {
      // An empty part ends here too, so "", "Ctrl+" and "Ctrl++Z" are refused.
      return fail("Unsupported key: " + utf8::excerpt(part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached without a key when the text holds modifiers alone, such as "Ctrl+Shift".
  if (key == 0) return fail("No key specified in shortcut");
  return Shortcut{modifiers, shortcut_id(modifiers, key), key};
}

}  // namespace qarn
