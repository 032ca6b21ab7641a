#pragma once
// The desktop's services beside its windows (clipboard, credentials, tray,
// selection, hot keys, screen capture, key simulation, desktop files) on
// GTK, X11, the Secret Service and the XDG folders. Included by the
// program's entry point, the one place that picks the desktop backends, and
// by the benchmarks' drivers, which start the same way.
#include <memory>

#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/platform.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "platform/wayland/portal_screen.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"
#include "platform/x11/x11_selection.hpp"
#include "platform/xdg/xdg_integration.hpp"

namespace qarn::platform::gtk {

// What one started program's services live in; a service that could not
// start is null (and says why on standard error).
struct DesktopServices {
  GtkClipboard clipboard;
  SecretServiceCredentialStore credentials;
  xdg::XdgIntegration os = xdg::XdgIntegration::from_env();
  std::unique_ptr<GtkTrayService> tray;
  std::unique_ptr<x11::X11SelectionReader> selection;
  // On a Wayland session the portals' services (see platform/wayland).
  std::unique_ptr<HotkeyService> hotkeys;
  std::unique_ptr<ScreenService> screen;
  std::unique_ptr<x11::X11KeySimulator> keys;
};

// Starts the services once the desktop is open and points p at them; p's
// pointers are good while the answer lives (the shell keeps it).
std::shared_ptr<DesktopServices> open_desktop_services(Platform& p);

}  // namespace qarn::platform::gtk
