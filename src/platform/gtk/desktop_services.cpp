#include "platform/gtk/desktop_services.hpp"

#include <cstdio>

namespace qarn::platform::gtk {

namespace {

// Keeps a service that started; one that did not stays null and says why.
template <class Service>
Service* keep(std::unique_ptr<Service>& slot, Result<std::unique_ptr<Service>> made, const char* what) {
  if (!made) {
    std::fprintf(stderr, "qarn: %s: %s\n", what, made.error().c_str());
    return nullptr;
  }
  slot = std::move(*made);
  return slot.get();
}

}  // namespace

std::shared_ptr<DesktopServices> open_desktop_services(Platform& p) {
  auto s = std::make_shared<DesktopServices>();
  s->tray = std::make_unique<GtkTrayService>();
  p.clipboard = &s->clipboard;
  p.clipboard_writer = &s->clipboard;
  p.clipboard_watch = &s->clipboard;
  p.credentials = &s->credentials;
  p.os = &s->os;
  p.tray = s->tray.get();
  p.selection = keep(s->selection, x11::X11SelectionReader::create(), "the selection cannot be read");
  p.hotkeys = keep(s->hotkeys, x11::X11HotkeyService::create(), "global shortcuts unavailable");
  p.screen = keep(s->screen, x11::X11ScreenService::create(), "screen capture unavailable");
  p.keys = keep(s->keys, x11::X11KeySimulator::create(), "key simulation unavailable");
  return s;
}

}  // namespace qarn::platform::gtk
