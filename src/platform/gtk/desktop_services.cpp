/*
 * Fills a holder with the program's desktop services and points the Platform at what it holds.
 * Clipboard, credentials, tray and desktop files are set without a check; the others come from
 * factories whose failure leaves a null pointer and a line on standard error, so the start goes on
 * without them. The session kind is read before those factories run, since it picks portal-based
 * or plain X11 hot keys and capture.
 */
#include "platform/gtk/desktop_services.hpp"

#include <cstdio>

namespace qarn::platform::gtk {

namespace {

// Keeps a service that started; one that did not stays null and says why.
template <class Service>
Service* keep(std::unique_ptr<Service>& slot, Result<std::unique_ptr<Service>> made, const char* what) {
  if (!made) {
    std::fprintf(stderr, "qarn: %s: %s\n", what, made.error().text.c_str());
    return nullptr;
  }
  slot = std::move(*made);
  return slot.get();
}

// Widens a concrete service to its interface, so that both session kinds can fill the same slot;
// an error passes through.
template <class Service, class Made>
Result<std::unique_ptr<Service>> as_service(Result<std::unique_ptr<Made>> made) {
  if (!made) return std::unexpected(std::move(made).error());
  return std::unique_ptr<Service>(std::move(*made));
}

// The portal where the session bus offers it, else the X11 grabs, which
// XWayland delivers only while an X11 window has the focus.
Result<std::unique_ptr<HotkeyService>> wayland_hotkeys() {
  // The portal's own error is dropped: when both ways fail, only the X11 one reaches the log.
  if (auto portal = wayland::PortalShortcutService::create()) return std::unique_ptr<HotkeyService>(std::move(*portal));
  auto x11 = QARN_TRY(x11::X11HotkeyService::create());
  return std::unique_ptr<HotkeyService>(std::make_unique<wayland::X11OnlyHotkeys>(std::move(x11)));
}

// The portal service is built around an X11 one, so a failed X11 start means no capture even where
// a portal exists.
Result<std::unique_ptr<ScreenService>> wayland_screen() {
  auto x11 = QARN_TRY(x11::X11ScreenService::create());
  return std::unique_ptr<ScreenService>(std::make_unique<wayland::PortalScreenService>(std::move(x11)));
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
  p.session = session_kind_from_env();
  p.selection = keep(s->selection, x11::X11SelectionReader::create(nullptr, *p.session == SessionKind::Wayland),
                     "the selection cannot be read");
  if (*p.session == SessionKind::Wayland) {
    p.hotkeys = keep(s->hotkeys, wayland_hotkeys(), "global shortcuts unavailable");
    p.screen = keep(s->screen, wayland_screen(), "screen capture unavailable");
  } else {
    p.hotkeys =
        keep(s->hotkeys, as_service<HotkeyService>(x11::X11HotkeyService::create()), "global shortcuts unavailable");
    p.screen =
        keep(s->screen, as_service<ScreenService>(x11::X11ScreenService::create()), "screen capture unavailable");
  }
  p.keys = keep(s->keys, x11::X11KeySimulator::create(), "key simulation unavailable");
  return s;
}

}  // namespace qarn::platform::gtk
