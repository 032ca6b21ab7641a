#pragma once
// The window-event rules: `main` hides itself shortly after it loses focus
// unless something holds it open, the flyout closes on focus loss, closing
// `main` only hides it, and a destroyed secondary window brings the stored
// shortcuts back.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window.hpp"

namespace qarn {

class App;

// Managed state: the start of the setup step in whole seconds since 1970.
struct AppStartTime {
  std::uint64_t seconds = 0;
};

inline constexpr std::uint64_t kStartGraceSeconds = 3;
inline constexpr std::int64_t kResizeQuietMs = 400;
inline constexpr int kFlyoutCheckDelayMs = 50;
inline constexpr int kAutoHideDelayMs = 180;

// The handler the process start installs for every window; event-loop thread.
void handle_window_event(App& app, const std::shared_ptr<platform::Window>& window, platform::WindowEvent& event);

bool main_held_open(App& app);
bool resized_recently(App& app, std::int64_t now_ms);

// Bodies of the two check threads, after their delay.
void main_autohide_check(App& app, const std::shared_ptr<platform::Window>& window);
void flyout_closed_check(App& app, const std::shared_ptr<platform::Window>& flyout);

}  // namespace qarn
