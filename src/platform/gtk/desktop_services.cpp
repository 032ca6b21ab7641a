#include "platform/gtk/desktop_services.hpp"

#include <cstdio>

namespace qarn::platform::gtk {

std::shared_ptr<DesktopServices> open_desktop_services(Platform& p) {
  auto s = std::make_shared<DesktopServices>();
  s->tray = std::make_unique<GtkTrayService>();
  p.clipboard = &s->clipboard;
  p.credentials = &s->credentials;
  p.os = &s->os;
  p.tray = s->tray.get();
  if (auto r = x11::X11SelectionReader::create()) {
    s->selection = std::move(*r);
    p.selection = s->selection.get();
  } else {
    std::fprintf(stderr, "qarn: the selection cannot be read: %s\n", r.error().c_str());
  }
  if (auto h = x11::X11HotkeyService::create()) {
    s->hotkeys = std::move(*h);
    p.hotkeys = s->hotkeys.get();
  } else {
    std::fprintf(stderr, "qarn: global shortcuts unavailable: %s\n", h.error().c_str());
  }
  if (auto c = x11::X11ScreenService::create()) {
    s->screen = std::move(*c);
    p.screen = s->screen.get();
  } else {
    std::fprintf(stderr, "qarn: screen capture unavailable: %s\n", c.error().c_str());
  }
  if (auto k = x11::X11KeySimulator::create()) {
    s->keys = std::move(*k);
    p.keys = s->keys.get();
  } else {
    std::fprintf(stderr, "qarn: key simulation unavailable: %s\n", k.error().c_str());
  }
  return s;
}

}  // namespace qarn::platform::gtk
