#pragma once
// JSON that keeps the order of object keys, as every payload and the
// settings file need.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

using Json = nlohmann::ordered_json;

// Parses one JSON document; only blank, tab, CR and LF may follow it.
// Invalid UTF-8 inside strings is an error here (callers that must be
// lenient sanitise first).
std::optional<Json> parse_json(std::string_view text);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown.
std::string to_json_text(const Json& value);

// Shortest round-trip form of a 32-bit float, whole numbers with ".0";
// non-finite values are written as null.
std::string float32_json_text(float value);

}  // namespace qarn
