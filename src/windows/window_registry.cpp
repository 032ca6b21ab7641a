/*
 * Finds an open secondary window by label or creates it from its definition. The lookup runs once
 * without the creation lock, for the common case of an open window, and again under it before
 * anything is created. Both successful paths end with memwatch_check.
 */
#include "windows/window_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "core/app.hpp"
#include "core/memwatch.hpp"
#include "core/window_labels.hpp"
#include "windows/webview_recovery.hpp"
#include "windows/window_definitions.hpp"

namespace qarn {

namespace {

// Does not list main, so ensure_window cannot create it even though window_definition knows it.
constexpr std::array<std::string_view, 6> kLabels = {labels::kScreenTranslate, labels::kFlyout,  labels::kSniper,
                                                     labels::kHistory,         labels::kUpdater, labels::kSettings};

// Held while a window is created, so that two first requests for one label
// get one window; owned by the application handle.
struct WindowCreationLock {
  std::mutex mutex;
};

bool is_secondary(std::string_view label) {
  for (auto l : kLabels)
    if (l == label) return true;
  return false;
}

}  // namespace

Result<std::shared_ptr<platform::Window>> ensure_window(App& app, std::string_view label) {
  auto* host = app.platform().windows;
  if (!host) return fail(fmt::format("create window '{}': no desktop", label));
  if (auto w = host->get_window(label)) {
    memwatch_check(app);
    return w;
  }
  // `main` is created at start, never here.
  const platform::WindowConfig* definition = is_secondary(label) ? window_definition(label) : nullptr;
  if (!definition) return fail(fmt::format("unknown window label: {}", label));

  std::shared_ptr<platform::Window> window;
  {
    std::lock_guard lock(app.state_or_create<WindowCreationLock>()->mutex);
    // Another thread may have created the window between the first lookup and the lock; without
    // this second look there would be two.
    window = host->get_window(label);
    if (!window) {
      auto created = host->create_window(*definition);
      // Nothing is kept on failure, so a later request tries again.
      if (!created) return fail(fmt::format("create window '{}'", label), created.error());
      window = std::move(*created);
      // Reached only for a window created here, so an existing one does not get the recovery
      // installed twice.
      install_webview_recovery(app, window);
    }
  }
  memwatch_check(app);
  return window;
}

}  // namespace qarn
