// The summon path on a real X server: the hot key fires, the grab waits for
// the letter to be let go, lets go of the user's modifiers, and its Ctrl+C
// reaches the window in front, whose copy is shown in `main`.
#include "x11_test_display.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "input/global_shortcut.hpp"
#include "input/selection_grab.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_windows.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TestDisplay;

TEST(X11Summon, CopiedSelectionOfTheWindowInFrontReachesMain) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  td.focused_window();
  auto hotkeys = platform::x11::X11HotkeyService::create();
  ASSERT_TRUE(hotkeys) << hotkeys.error().text;
  auto keys = platform::x11::X11KeySimulator::create();
  ASSERT_TRUE(keys) << keys.error().text;

  platform::fake::FakeWindowHost windows;
  platform::fake::FakeClipboard clipboard;
  platform::Platform p;
  p.windows = &windows;
  p.web_process = &windows;
  p.clipboard = &clipboard;
  p.clipboard_writer = &clipboard;
  p.clipboard_watch = &clipboard;
  p.hotkeys = hotkeys->get();
  p.keys = keys->get();
  App app(p, AppPaths{});
  auto main = windows.add_window("main");
  clipboard.set_text("before");
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> shown;
  app.listen("ghost-shown", [&](std::string_view, const std::string& payload) {
    std::lock_guard lock(m);
    shown = payload;
    cv.notify_all();
  });
  ASSERT_TRUE(register_shortcuts(app, "Ctrl+Alt+Z", "Ctrl+Alt+S", "Ctrl+Alt+T"));

  // The user presses the summon shortcut, lets go of Z and keeps holding
  // Control and Alt.
  td.key(XK_Control_L, true);
  td.key(XK_Alt_L, true);
  td.key(XK_z, true);
  // While Z is down the keyboard is ours: the grab must not empty the
  // clipboard and copy yet.
  for (int i = 0; i < 30 && clipboard.writes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(clipboard.writes().empty());
  td.key(XK_z, false);

  KeyCode c = td.code(XK_c);
  XEvent ev;
  ASSERT_TRUE(td.wait_event([&](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == c; }, &ev));
  // Alt was let go first: the window sees Ctrl+C, not Ctrl+Alt+C.
  EXPECT_EQ(ev.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask), unsigned(ControlMask));
  clipboard.set_text(" the selection\n");  // the window copies

  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return shown.has_value(); }));
  EXPECT_EQ(*shown, "\"the selection\"");
  // Hidden main is asked where it is; with no display known it is not moved.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"is_visible", "show", "set_focus"}));
  lock.unlock();
  (void)(*hotkeys)->unregister_all_hotkeys();
  EXPECT_FALSE(td.key_down(XK_Control_L));
  EXPECT_FALSE(td.key_down(XK_Alt_L));
}

}  // namespace
}  // namespace qarn
