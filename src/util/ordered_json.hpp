#pragma once
// JSON that keeps the order of object keys, as every payload and the
// settings file need.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in any JSON the program reads: far
// above any real value, far below what copying or writing a value
// recursively can take on a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON document; only blank, tab, CR and LF may follow it.
// Invalid UTF-8 inside strings is an error here (callers that must be
// lenient sanitise first). A document nested deeper than kMaxJsonDepth is
// refused before it is built. The error text never quotes the input.
Result<Json> read_json(std::string_view text);
std::optional<Json> parse_json(std::string_view text);

// True when no array or object in text nests deeper than limit; strings
// are skipped, so brackets inside them do not count. Reads text once.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown.
std::string to_json_text(const Json& value);

// Shortest round-trip form of a 32-bit float, whole numbers with ".0";
// non-finite values are written as null.
std::string float32_json_text(float value);

}  // namespace qarn
