#pragma once
// The seven windows of the program as typed definitions, built once: `main`
// (the built-in configuration's one window, created at start) and the six
// secondary windows the registry creates on demand. Sizes the definition
// leaves out are the framework's defaults.
#include <span>
#include <string_view>

#include "platform/window.hpp"

namespace qarn {

// All seven definitions, `main` first.
std::span<const platform::WindowConfig> window_definitions();

// The definition of label, or null for a label the program does not know.
const platform::WindowConfig* window_definition(std::string_view label);

}  // namespace qarn
