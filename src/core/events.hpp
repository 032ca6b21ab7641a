#pragma once
// Events from the core to the interface. Any area may send one; sending
// needs only the application handle, never the command dispatcher.
#include <string_view>

#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// Letters and digits of any script, and - / : _.
bool is_valid_event_name(std::string_view name);

// Sends an event to every web view of every open window, then to the
// listeners inside the process. No payload means null.
Status emit_event(App& app, std::string_view name, const Json& payload = nullptr);

}  // namespace qarn
