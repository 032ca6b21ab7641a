/*
 * Points each service of a Platform at this desktop's own fakes, so the desktop must outlive the
 * Platform's use; the scheduler is set only for the fake clock.
 */
#include "platform/fake/fake_desktop.hpp"

namespace qarn::platform::fake {

Platform FakeDesktop::platform(Clock c) {
  Platform p;
  p.windows = &windows;
  p.web_process = &windows;
  p.clipboard = &clipboard;
  p.clipboard_writer = &clipboard;
  p.clipboard_watch = &clipboard;
  p.credentials = &credentials;
  p.hotkeys = &hotkeys;
  p.keys = &keys;
  p.tray = &tray;
  p.screen = &screen;
  p.os = &os;
  p.selection = &selection;
  if (c == Clock::Fake) p.scheduler = &clock;
  return p;
}

}  // namespace qarn::platform::fake
