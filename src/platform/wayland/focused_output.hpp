#pragma once
// The output the user works on, as the compositor says it. XWayland sees
// the pointer only while it is over an X11 window and keeps where it last
// saw it; over a Wayland window that place is stale. sway (and i3's
// protocol) tells which output holds the focus, KWin which is active;
// GNOME Shell tells neither without an extension.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.hpp"

namespace qarn::platform::wayland {

struct FocusedOutput {
  std::string name;
  // In the compositor's layout, which XWayland's screen follows; empty
  // where the compositor gives only the name.
  ScreenRect rect;
};

// The focused output of sway's answer to GET_OUTPUTS; nothing where no
// active output has the focus or the answer is not what sway sends.
std::optional<FocusedOutput> focused_in_sway_outputs(std::string_view json);

// Asks sway at its IPC socket, `limit` at most.
std::optional<FocusedOutput> sway_focused_output(const std::string& socket, std::chrono::milliseconds limit);

// The outputs of the Wayland display WAYLAND_DISPLAY names, with their
// places in its layout (xdg-output), `limit` at most; none where it
// cannot be asked or does not answer in time.
std::vector<FocusedOutput> wayland_outputs(std::chrono::milliseconds limit);

// sway through SWAYSOCK, else KWin over the session bus, its output's
// place from the Wayland display; nothing elsewhere.
std::optional<FocusedOutput> compositor_focused_output();

// The display of X11's screen that shows the output: by its name (XWayland
// names its monitors after the outputs), else the one that holds the
// middle of its rectangle.
std::optional<std::size_t> display_of_output(const std::vector<ScreenDisplay>& displays, const FocusedOutput& output);

}  // namespace qarn::platform::wayland
