/*
 * Runs the clipboard watch against a real X server. The test's own connection changes the owner of
 * CLIPBOARD while a worker thread sits in wait_for_change(), which has to answer true for a change
 * and false once stop() was called.
 */
#include "x11_test_display.hpp"

#include "platform/x11/x11_clipboard_watch.hpp"

#include <future>

namespace qarn::platform::x11 {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TestDisplay;

TEST(X11ClipboardWatch, EveryNewClipboardOwnerIsAChange) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto watch = open_xfixes_clipboard_watch();
  ASSERT_TRUE(watch) << watch.error().text;
  ::Window w = td.focused_window();
  Atom clipboard = XInternAtom(td.get(), "CLIPBOARD", False);
  // Both rounds name the same window as owner, so the second one passes only if taking ownership
  // again counts as a change.
  for (int copy = 0; copy < 2; ++copy) {
    auto changed = std::async(std::launch::async, [&] { return (*watch)->wait_for_change(); });
    XSetSelectionOwner(td.get(), clipboard, w, CurrentTime);
    XSync(td.get(), False);
    ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(changed.get());
  }
  // The owner goes away: the clipboard is empty, which is a change too.
  XSetSelectionOwner(td.get(), clipboard, None, CurrentTime);
  XSync(td.get(), False);
  // This wait starts after the owner has gone, so the watch must keep a change that came while
  // nobody was waiting.
  auto cleared = std::async(std::launch::async, [&] { return (*watch)->wait_for_change(); });
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cleared.get());
}

TEST(X11ClipboardWatch, StopEndsAWaitingWatch) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  auto watch = open_xfixes_clipboard_watch();
  ASSERT_TRUE(watch) << watch.error().text;
  auto waiting = std::async(std::launch::async, [&] { return (*watch)->wait_for_change(); });
  (*watch)->stop();
  // stop() may run before the worker has entered its wait, and must end it in that order too.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(X11ClipboardWatch, NoDisplayNamesTheFailingStep) {
  auto watch = open_xfixes_clipboard_watch(":4711");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().text, "XOpenDisplay failed: cannot open the X display");
}

}  // namespace
}  // namespace qarn::platform::x11
