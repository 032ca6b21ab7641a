#pragma once
// The six secondary windows, created hidden from fixed definitions the first
// time something asks for them; a label never gets two windows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// The open window with this label, created first from its definition when
// it is not open. Errors: "unknown window label: {}", "create window '{}': {}".
Result<std::shared_ptr<platform::Window>> ensure_window(App& app, std::string_view label);

// The definition of one of the six labels (keys in build order), or nothing.
std::optional<Json> window_definition(std::string_view label);

// The definition as a configuration carrying the label; a definition the
// reading refuses is a programming error and ends the program.
platform::WindowConfig build_window_config(std::string_view label, const Json& definition);

}  // namespace qarn
