/*
 * Reads and writes JSON text without letting bad input throw: parse errors come back as a failed
 * Result or an empty optional. Each parse first scans the raw text for its nesting depth, and
 * builds the document only when that passes.
 */
#include "util/ordered_json.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qarn {

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 1, "[[" fails at the second bracket, while "[][]" passes.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<Json> read_json(std::string_view text) {
  if (!json_depth_within(text)) return fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("invalid JSON");
  return doc;
}

std::optional<Json> parse_json(std::string_view text) {
  auto doc = read_json(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string float32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  // A whole number such as 1 prints as "1" and gets ".0"; "1e+20" has its exponent and stays.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace qarn
