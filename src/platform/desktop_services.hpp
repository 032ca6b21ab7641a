#pragma once
// The desktop's services beside its windows (clipboard, credentials, hot
// keys, key simulation) on GTK, X11 and the Secret Service. Included by the
// program's entry point, the one place that picks the desktop backends, and
// by the desktop shell benchmark's driver, which starts the same way.
#include <cstdio>
#include <memory>

#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/platform.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"

namespace qarn {

// The desktop's services beside its windows, alive until the process ends;
// a service that cannot start stays absent.
inline void desktop_services(platform::Platform& p) {
  static platform::gtk::GtkClipboard clipboard;
  static SecretServiceCredentialStore credentials;
  p.clipboard = &clipboard;
  p.credentials = &credentials;
  static std::unique_ptr<platform::x11::X11HotkeyService> hotkeys;
  static std::unique_ptr<platform::x11::X11KeySimulator> keys;
  if (auto h = platform::x11::X11HotkeyService::create()) {
    hotkeys = std::move(*h);
    p.hotkeys = hotkeys.get();
  } else {
    std::fprintf(stderr, "qarn: global shortcuts unavailable: %s\n", h.error().c_str());
  }
  if (auto k = platform::x11::X11KeySimulator::create()) {
    keys = std::move(*k);
    p.keys = keys.get();
  } else {
    std::fprintf(stderr, "qarn: key simulation unavailable: %s\n", k.error().c_str());
  }
}

}  // namespace qarn
