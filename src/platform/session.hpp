#pragma once
// Which kind of desktop session the program runs in. On a Wayland session
// it still runs under XWayland (its windows are X11 windows), but XWayland
// cannot read the screen or grab keys while a Wayland window has the focus,
// so capture and shortcuts come from the desktop's portals there.
#include <string_view>

namespace qarn::platform {

enum class SessionKind { X11, Wayland };

// A Wayland session: WAYLAND_DISPLAY is set (not empty), or
// XDG_SESSION_TYPE says "wayland"; anything else is an X11 one. Either
// argument may be null (unset).
SessionKind session_kind(const char* wayland_display, const char* session_type);

// The same, read from this process's environment.
SessionKind session_kind_from_env();

// The line the log says at start.
std::string_view session_log_text(SessionKind kind);

}  // namespace qarn::platform
