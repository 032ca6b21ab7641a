/*
 * Registers hot keys with the service, types them through the test display and checks what the
 * handler receives. The test's own connection also plays the other program: it takes a combination
 * first to get a refusal, and later grabs the freed ones to show that nothing was left behind.
 */
#include "x11_test_display.hpp"

#include "platform/x11/x11_hotkeys.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::x11 {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TestDisplay;

struct Heard {
  std::mutex m;
  std::condition_variable cv;
  std::vector<HotkeyEvent> events;
  HotkeyHandler handler() {
    // Events are stored under the lock, so the handler may run on another thread than the test
    // that reads them.
    return [this](const HotkeyEvent& e) {
      std::lock_guard lock(m);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Waits for n events in total since construction, not for n new ones; events that are already
  // there count at once.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

constexpr std::uint32_t kCtrlAlt = kHotkeyModControl | kHotkeyModAlt;
// The shift binds tighter than the |, so the modifiers land above bit 15 and the letter, 0x5A for
// Z, stays in the low bits.
constexpr std::uint32_t kCtrlAltZ = kCtrlAlt << 16 | 'Z';

// The modifiers go down first and come up last, because a key grab is matched against the
// modifiers held when the letter goes down.
void type_ctrl_alt(TestDisplay& td, KeySym letter) {
  td.key(XK_Control_L, true);
  td.key(XK_Alt_L, true);
  td.tap(letter);
  td.key(XK_Alt_L, false);
  td.key(XK_Control_L, false);
}

TEST(X11Hotkeys, PressAndReleaseReachTheHandlerWithEveryLockState) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto service = X11HotkeyService::create();
  ASSERT_TRUE(service) << service.error().text;
  Heard heard;
  ASSERT_TRUE((*service)->register_hotkey(kCtrlAlt, 'Z', kCtrlAltZ, heard.handler()));

  // X matches a grab's modifiers exactly, lock bits included, so each of these four states is a
  // separate combination to the server.
  const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  std::size_t expected = 0;
  for (unsigned lock : locks) {
    SCOPED_TRACE(lock);
    if (lock) td.lock_modifiers(lock, true);
    type_ctrl_alt(td, XK_z);
    if (lock) td.lock_modifiers(lock, false);
    // One press and one release per round: the first round reads events 0 and 1, the fourth 6 and
    // 7.
    expected += 2;
    ASSERT_TRUE(heard.wait_for(expected));
    // Taken only after wait_for(), which locks the same mutex; held while the references into the
    // vector are in use, since a push_back could move the events.
    std::lock_guard guard(heard.m);
    const auto& press = heard.events[expected - 2];
    const auto& release = heard.events[expected - 1];
    EXPECT_EQ(press.state, HotkeyState::Pressed);
    EXPECT_EQ(press.id, kCtrlAltZ);
    EXPECT_EQ(press.modifiers, kCtrlAlt);
    EXPECT_EQ(press.key, 'Z');
    EXPECT_EQ(release.state, HotkeyState::Released);
  }
  // Another combination with the same letter is not ours.
  td.key(XK_Control_L, true);
  td.tap(XK_z);
  td.key(XK_Control_L, false);
  // The real combination follows as something to wait for: 8 events from the loop and this pair
  // make 10, with none for Ctrl+Z.
  type_ctrl_alt(td, XK_z);
  ASSERT_TRUE(heard.wait_for(expected + 2));
  std::lock_guard guard(heard.m);
  EXPECT_EQ(heard.events.size(), expected + 2);
}

TEST(X11Hotkeys, CombinationHeldByAnotherProgramIsRefused) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto service = X11HotkeyService::create();
  ASSERT_TRUE(service) << service.error().text;
  KeyCode q = td.code(XK_q);
  XGrabKey(td.get(), q, ControlMask | ShiftMask, DefaultRootWindow(td.get()), False, GrabModeAsync, GrabModeAsync);
  // The service has its own connection, so the grab must have reached the server before the
  // service tries the same keys.
  XSync(td.get(), False);

  constexpr std::uint32_t mods = kHotkeyModControl | kHotkeyModShift;
  auto refused = (*service)->register_hotkey(mods, 'Q', mods << 16 | 'Q', [](const HotkeyEvent&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Ctrl+Shift+Q is already used by another program. Choose another combination in Settings, or free it in "
            "the program that uses it.");

  XUngrabKey(td.get(), q, ControlMask | ShiftMask, DefaultRootWindow(td.get()));
  XSync(td.get(), False);
  EXPECT_TRUE((*service)->register_hotkey(mods, 'Q', mods << 16 | 'Q', [](const HotkeyEvent&) {}));
  // The same keys again, now held by the service itself: the message differs from the one for
  // another program.
  auto twice = (*service)->register_hotkey(mods, 'Q', mods << 16 | 'Q', [](const HotkeyEvent&) {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "register hot key: the combination is already registered");
}

TEST(X11Hotkeys, UnregisterAllFreesEveryVariant) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto service = X11HotkeyService::create();
  ASSERT_TRUE(service) << service.error().text;
  Heard heard;
  ASSERT_TRUE((*service)->register_hotkey(kCtrlAlt, 'Z', kCtrlAltZ, heard.handler()));
  ASSERT_TRUE((*service)->unregister_all_hotkeys());

  // Every lock variant can now be grabbed by another client.
  KeyCode z = td.code(XK_z);
  ::Window root = DefaultRootWindow(td.get());
  {
    // A refused grab is reported later as an X error, which Xlib's default handler answers by
    // ending the process; the trap turns it into a code to compare.
    XErrorTrap trap(td.get());
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
      XGrabKey(td.get(), z, ControlMask | Mod1Mask | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    EXPECT_EQ(trap.sync(), 0);
    // The test's grabs have to go before the service can register the keys again; AnyModifier
    // drops all four in one call.
    XUngrabKey(td.get(), z, AnyModifier, root);
  }
  // And registering again works.
  ASSERT_TRUE((*service)->register_hotkey(kCtrlAlt, 'Z', kCtrlAltZ, heard.handler()));
  type_ctrl_alt(td, XK_z);
  EXPECT_TRUE(heard.wait_for(2));
}

TEST(X11Hotkeys, NoDisplayIsAnError) {
  auto service = X11HotkeyService::create(":4711");
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().text, "XOpenDisplay: cannot open the X display");
}

}  // namespace
}  // namespace qarn::platform::x11
