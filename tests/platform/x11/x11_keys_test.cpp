/*
 * Drives the key simulator and looks at the result from the server's side, through the events a
 * focused window gets and the keys the server reports as down. The test display also presses keys
 * itself, standing in for the user's hands.
 */
#include "x11_test_display.hpp"

#include "platform/x11/x11_keys.hpp"

namespace qarn::platform::x11 {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TestDisplay;

// The type is compared first because xkey is only meaningful in a key event.
bool is_key(const XEvent& e, int type, KeyCode code) { return e.type == type && e.xkey.keycode == code; }

TEST(X11Keys, CtrlCReachesTheFocusedWindow) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  td.focused_window();
  auto keys = X11KeySimulator::create();
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_TRUE((*keys)->simulate_key(kVkControl, KeyDirection::Press));
  ASSERT_TRUE((*keys)->simulate_key(kVkC, KeyDirection::Click));
  ASSERT_TRUE((*keys)->simulate_key(kVkControl, KeyDirection::Release));
  KeyCode c = td.code(XK_c);
  XEvent ev;
  ASSERT_TRUE(td.wait_event([&](const XEvent& e) { return is_key(e, KeyPress, c); }, &ev));
  // Only these three modifiers are compared, so a lock that happens to be on does not matter.
  EXPECT_EQ(ev.xkey.state & (ControlMask | Mod1Mask | ShiftMask), unsigned(ControlMask));
  EXPECT_TRUE(td.wait_event([&](const XEvent& e) { return is_key(e, KeyRelease, c); }));
  EXPECT_FALSE(td.key_down(XK_Control_L));
}

TEST(X11Keys, ReleasesOfKeysThatAreUpAreHarmless) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto keys = X11KeySimulator::create();
  ASSERT_TRUE(keys) << keys.error().text;
  for (auto vk : {kVkControl, kVkAlt, kVkShift, kVkLeftWin}) {
    EXPECT_TRUE((*keys)->simulate_key(vk, KeyDirection::Release));
  }
  auto unknown = (*keys)->simulate_key(0x70, KeyDirection::Click);  // F1: no mapping here
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "simulate key: no key for virtual key 0x70");
}

TEST(X11Keys, UserHeldModifiersAreReleasedAndHeldKeysLetGoAtTheEnd) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto keys = X11KeySimulator::create();
  ASSERT_TRUE(keys) << keys.error().text;
  // Pressed by the test display, not by the simulator: a release has to work for keys the
  // simulator never pressed.
  td.key(XK_Alt_L, true);
  ASSERT_TRUE(td.key_down(XK_Alt_L));
  ASSERT_TRUE((*keys)->simulate_key(kVkAlt, KeyDirection::Release));
  EXPECT_FALSE(td.key_down(XK_Alt_L));

  // Pressed without a matching release, so that release_held_keys() has something to let go.
  ASSERT_TRUE((*keys)->simulate_key(kVkShift, KeyDirection::Press));
  ASSERT_TRUE(td.key_down(XK_Shift_L));
  (*keys)->release_held_keys();
  EXPECT_FALSE(td.key_down(XK_Shift_L));
}

TEST(X11Keys, WaitsForTheHotKeysLetterButNotForModifiers) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto keys = X11KeySimulator::create();
  ASSERT_TRUE(keys) << keys.error().text;
  td.key(XK_Control_L, true);
  td.key(XK_z, true);
  // Z stays down for the whole 30 ms, so the wait runs out and answers false.
  EXPECT_FALSE((*keys)->wait_keys_released(30ms));
  td.key(XK_z, false);
  EXPECT_TRUE((*keys)->wait_keys_released(5s));  // Control still down
  // Key state belongs to the server, so a Control left down would carry over into whatever uses
  // this display next.
  td.key(XK_Control_L, false);
}

}  // namespace
}  // namespace qarn::platform::x11
