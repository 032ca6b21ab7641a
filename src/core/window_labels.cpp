/*
 * Looks a window up by label, giving null when the platform has no window host.
 */
#include "core/window_labels.hpp"

#include "core/app.hpp"
#include "platform/window.hpp"

namespace qarn {

std::shared_ptr<platform::Window> find_window(App& app, std::string_view label) {
  auto* host = app.platform().windows;
  return host ? host->get_window(label) : nullptr;
}

}  // namespace qarn
