/*
 * Sends a named event with a JSON payload out of the core. The name is checked before anything is
 * serialized, then one text form of the payload goes to the window host and after it to the
 * in-process listeners.
 */
#include "core/events.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/app.hpp"
#include "platform/window.hpp"
#include "util/utf8.hpp"

namespace qarn {

bool is_valid_event_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    // The loop has no step of its own: decode advances i. An empty name never enters it and
    // passes.
    auto cp = utf8::decode(name, i);
    if (!cp) return false;
    char32_t c = *cp;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      return false;
    }
    auto ch = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) continue;
    auto cat = u_charType(ch);
    if (cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

Status emit_event(App& app, std::string_view name, const Json& payload) {
  if (!is_valid_event_name(name))
    return fail(
        fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", utf8::excerpt(name)));
  const std::string text = to_json_text(payload);
  // Stays a success without a window host; a failed delivery is returned only after the listeners
  // were told.
  Status delivered{};
  if (auto* host = app.platform().windows) delivered = host->deliver_event(name, text);
  app.notify_listeners(name, text);
  return delivered;
}

}  // namespace qarn
