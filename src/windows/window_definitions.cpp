/*
 * Fills one table with the configurations of the program's windows and hands out read-only views
 * of it. The table is built on the first request and then stays in place, so the span and the
 * pointers taken from it remain valid while the program runs. Every entry starts invisible and
 * without decorations; a window appears only once other code shows it.
 */
#include "windows/window_definitions.hpp"

#include <array>
#include "core/window_labels.hpp"

namespace qarn {

namespace {

using platform::WindowConfig;

constexpr std::array<std::uint8_t, 4> kTransparentBlack{0, 0, 0, 0};

// The snipe and screen-translate overlays cover the whole screen.
WindowConfig overlay(std::string_view label, const char* title) {
  // Width, height and position are left out because fullscreen decides them. Designated
  // initializers must follow the order in which WindowConfig declares its members.
  return {.label = std::string(label),
          .title = title,
          .visible = false,
          .decorations = false,
          .transparent = true,
          .always_on_top = true,
          .skip_taskbar = true,
          .fullscreen = true,
          .shadow = false,
          .background_color = kTransparentBlack};
}

// The 7 must match the entries below: one too many fails to compile, but one too few leaves a
// default entry with no label set here at the end.
std::array<WindowConfig, 7> build_definitions() {
  // Equal minimum and maximum sizes pin a window, as with 450 by 600 for the history window.
  return {{
      {.label = std::string(labels::kMain),
       .title = "Qarn",
       .width = 520,
       .height = 500,
       .min_width = 500,
       .min_height = 450,
       .max_width = 1000,
       .max_height = 1000,
       .center = true,
       .visible = false,
       .decorations = false,
       .always_on_top = true},
      // Sized and placed by show_flyout.
      {.label = std::string(labels::kFlyout),
       .title = "",
       .width = 1,
       .height = 1,
       .visible = false,
       .decorations = false,
       .transparent = true,
       .always_on_top = true,
       .skip_taskbar = true,
       .shadow = false,
       .resizable = false,
       .background_color = kTransparentBlack},
      overlay(labels::kSniper, "Qarn Sniper"),
      overlay(labels::kScreenTranslate, ""),
      {.label = std::string(labels::kHistory),
       .title = "Qarn History",
       .min_width = 450,
       .min_height = 600,
       .max_width = 450,
       .max_height = 600,
       .center = true,
       .visible = false,
       .decorations = false,
       .transparent = false,
       .always_on_top = true,
       .skip_taskbar = true},
      {.label = std::string(labels::kSettings),
       .title = "Qarn Settings",
       .min_width = 800,
       .min_height = 820,
       .max_width = 800,
       .max_height = 820,
       .center = true,
       .visible = false,
       .decorations = false,
       .transparent = false,
       .skip_taskbar = false},
      {.label = std::string(labels::kUpdater),
       .title = "Qarn Update",
       .width = 400,
       .height = 300,
       .min_width = 400,
       .min_height = 300,
       .max_width = 400,
       .max_height = 300,
       .center = true,
       .visible = false,
       .decorations = false,
       .transparent = false,
       .always_on_top = true,
       .skip_taskbar = false,
       .resizable = false},
  }};
}

// A function-local static is initialised once even when several threads call first, and needs no
// order among the program's global initialisers.
const std::array<WindowConfig, 7>& definitions() {
  static const std::array<WindowConfig, 7> table = build_definitions();
  return table;
}

}  // namespace

std::span<const WindowConfig> window_definitions() { return definitions(); }

// Compares labels exactly and returns a pointer into the static table, so the caller must not free
// it.
const WindowConfig* window_definition(std::string_view label) {
  for (const auto& d : definitions())
    if (d.label == label) return &d;
  return nullptr;
}

}  // namespace qarn
