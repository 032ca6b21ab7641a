#pragma once
// A whole desktop without a display, for tests, benchmarks and the command
// harness: it owns one of every fake service and hands out the Platform
// that points at them, so that nobody wires a Platform by hand.
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_credentials.hpp"
#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_os_integration.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "platform/fake/fake_selection.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_windows.hpp"
#include "platform/platform.hpp"

namespace qarn::platform::fake {

struct FakeDesktop {
  // Real: the application brings its own scheduler; Fake: delayed work waits
  // for the test to move `clock` on.
  enum class Clock { Real, Fake };

  // Every service, each on this desktop's fake. A service the test wants
  // absent (or real) it sets on the Platform it gets.
  Platform platform(Clock c = Clock::Real);

  FakeWindowHost windows;
  FakeClipboard clipboard;
  FakeCredentialStore credentials;
  FakeHotkeyService hotkeys;
  FakeKeySimulator keys;
  FakeTrayService tray;
  FakeScreenService screen;
  FakeOsIntegration os;
  FakeSelectionReader selection;
  FakeScheduler clock;
};

}  // namespace qarn::platform::fake
