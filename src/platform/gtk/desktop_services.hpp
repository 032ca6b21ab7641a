#pragma once
// The desktop's services beside its windows (clipboard, credentials, tray,
// selection, hot keys, key simulation, desktop files) on GTK, X11, the
// Secret Service and the XDG folders. Included by the
// program's entry point, the one place that picks the desktop backends, and
// by the desktop shell benchmark's driver, which starts the same way.
#include <cstdio>
#include <memory>

#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/platform.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"
#include "platform/x11/x11_selection.hpp"
#include "platform/xdg/xdg_integration.hpp"

namespace qarn {

// The desktop's services beside its windows, alive until the process ends;
// a service that cannot start stays absent.
inline void desktop_services(platform::Platform& p) {
  static platform::gtk::GtkClipboard clipboard;
  static SecretServiceCredentialStore credentials;
  static platform::xdg::XdgIntegration os = platform::xdg::XdgIntegration::from_env();
  p.clipboard = &clipboard;
  p.credentials = &credentials;
  p.os = &os;
  // Kept to the end of the process: its D-Bus names go with it.
  static auto* tray = new platform::gtk::GtkTrayService;
  p.tray = tray;
  static std::unique_ptr<platform::x11::X11SelectionReader> selection;
  if (auto s = platform::x11::X11SelectionReader::create()) {
    selection = std::move(*s);
    p.selection = selection.get();
  } else {
    std::fprintf(stderr, "qarn: the selection cannot be read: %s\n", s.error().c_str());
  }
  static std::unique_ptr<platform::x11::X11HotkeyService> hotkeys;
  static std::unique_ptr<platform::x11::X11KeySimulator> keys;
  if (auto h = platform::x11::X11HotkeyService::create()) {
    hotkeys = std::move(*h);
    p.hotkeys = hotkeys.get();
  } else {
    std::fprintf(stderr, "qarn: global shortcuts unavailable: %s\n", h.error().c_str());
  }
  static std::unique_ptr<platform::x11::X11ScreenService> screen;
  if (auto s = platform::x11::X11ScreenService::create()) {
    screen = std::move(*s);
    p.screen = screen.get();
  } else {
    std::fprintf(stderr, "qarn: screen capture unavailable: %s\n", s.error().c_str());
  }
  if (auto k = platform::x11::X11KeySimulator::create()) {
    keys = std::move(*k);
    p.keys = keys.get();
  } else {
    std::fprintf(stderr, "qarn: key simulation unavailable: %s\n", k.error().c_str());
  }
}

}  // namespace qarn
