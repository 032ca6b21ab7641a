#pragma once
// The six secondary windows, created hidden from their definitions the
// first time something asks for them; a label never gets two windows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// The open window with this label, created first from its definition when
// it is not open. Errors: "unknown window label: {}", "create window '{}': {}".
Result<std::shared_ptr<platform::Window>> ensure_window(App& app, std::string_view label);

}  // namespace qarn
