/*
 * Classifies the desktop session from two environment values and words the result for the log.
 */
#include "platform/session.hpp"

#include <cstdlib>
#include <string_view>

namespace qarn::platform {

SessionKind session_kind(const char* wayland_display, const char* session_type) {
  // This test comes first, so "wayland-0" here gives Wayland even when the session type is "x11";
  // an empty value falls through to the type.
  if (wayland_display && *wayland_display) return SessionKind::Wayland;
  if (session_type && std::string_view(session_type) == "wayland") return SessionKind::Wayland;
  return SessionKind::X11;
}

SessionKind session_kind_from_env() {
  return session_kind(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

std::string_view session_log_text(SessionKind kind) {
  return kind == SessionKind::Wayland
             ? "Wayland session: windows through XWayland, screen capture and shortcuts through the desktop portals"
             : "X11 session";
}

}  // namespace qarn::platform
