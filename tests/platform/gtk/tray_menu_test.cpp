// The tray icon's menu on two monitors, in an XEmbed tray (a panel's notification
// area of the test's own, at the right edge of the second monitor): a right
// click on the icon opens the menu beside the icon, on that monitor. Runs in
// the desktop part of TwoMonitors.* (two_monitor_test.cpp), on its Xorg.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/testing/gtk_test_hooks.hpp"
#include "platform/gtk/gtk_tray.hpp"
// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace qarn {
namespace {

using platform::gtk::pump_until;

// A panel's notification area: owns the tray selection, and embeds each icon
// that asks to dock into a 24 px cell at (x, y).
class XEmbedTray {
 public:
  XEmbedTray(Display* d, int x, int y) : d_(d) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    cell_ = XCreateWindow(d, DefaultRootWindow(d), x, y, kCell, kCell, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, cell_);
    manager_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(d, fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(d)).c_str(), False);
    XSetSelectionOwner(d, selection, manager_, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = DefaultRootWindow(d);
    e.xclient.message_type = XInternAtom(d, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(selection);
    e.xclient.data.l[2] = static_cast<long>(manager_);
    XSendEvent(d, DefaultRootWindow(d), False, StructureNotifyMask, &e);
    XSync(d, False);
  }
  ~XEmbedTray() {
    // As a panel that goes away: its icons back to the root, or the cell
    // would take their windows with it.
    if (icon_) XReparentWindow(d_, icon_, DefaultRootWindow(d_), 0, 0);
    XDestroyWindow(d_, manager_);
    XDestroyWindow(d_, cell_);
    XSync(d_, False);
  }

  // Takes the dock requests that arrived; true once an icon sits in the cell.
  bool serve() {
    const Atom opcode = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0) continue;
      icon_ = static_cast<::Window>(e.xclient.data.l[2]);
      XReparentWindow(d_, icon_, cell_, 0, 0);
      XResizeWindow(d_, icon_, kCell, kCell);
      XEvent n{};
      n.xclient.type = ClientMessage;
      n.xclient.window = icon_;
      n.xclient.message_type = XInternAtom(d_, "_XEMBED", False);
      n.xclient.format = 32;
      n.xclient.data.l[0] = CurrentTime;
      n.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
      n.xclient.data.l[3] = static_cast<long>(cell_);
      XSendEvent(d_, icon_, False, NoEventMask, &n);
      XMapWindow(d_, icon_);
      XSync(d_, False);
    }
    if (!icon_) return false;
    XWindowAttributes wa{};
    return XGetWindowAttributes(d_, icon_, &wa) && wa.map_state == IsViewable;
  }

  static constexpr int kCell = 24;

 private:
  Display* d_;
  ::Window cell_ = 0, manager_ = 0, icon_ = 0;
};

// Where the mapped popup menu lies on the screen, if one is open.
std::optional<std::pair<int, int>> open_menu(Display* d) {
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<std::pair<int, int>> at;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return at;
  for (unsigned int i = 0; i < n && !at; ++i) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable) continue;
    Atom t = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], type, 0, 1, False, XA_ATOM, &t, &format, &count, &after, &data) ==
            Success &&
        count == 1 && *reinterpret_cast<Atom*>(data) == popup)
      at = std::pair{wa.x, wa.y};
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return at;
}

class TwoMonitorDesktopTray : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* side = std::getenv("QARN_TEST_SECOND_MONITOR");
    if (!side) GTEST_SKIP() << "runs inside TwoMonitors.* on an X server of its own";
    second_x_ = std::string(side) == "left" ? 0 : 1920;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  void xdo(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
    pump_until([] { return false; }, 150);
  }

  Display* d_ = nullptr;
  int second_x_ = 0;
};

TEST_F(TwoMonitorDesktopTray, TheMenuOpensOnTheMonitorOfTheIcon) {
  // The icon in the second monitor's bottom right corner, as a panel there holds it.
  const int icon_x = second_x_ + 1920 - 40, icon_y = 1080 - 30;
  XEmbedTray tray(d_, icon_x, icon_y);
  auto service_owner = std::make_unique<platform::gtk::GtkTrayService>();
  auto& service = *service_owner;
  platform::TrayDescription description;
  description.tooltip = "Qarn";
  description.icon_name = "dialog-information";
  description.items = {{"show", "Show"}, {"settings", "Settings"}, {"quit", "Quit"}};
  ASSERT_TRUE(service.build_tray(description, {}));
  ASSERT_TRUE(pump_until([&] { return tray.serve(); }, 10000)) << "the icon never docked";
  ASSERT_TRUE(pump_until([&] { return service.tray_host() == platform::TrayHost::XEmbed; }, 10000));
  pump_until([] { return false; }, 500);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    xdo(fmt::format("mousemove {} {} click 3", icon_x + XEmbedTray::kCell / 2, icon_y + XEmbedTray::kCell / 2));
    std::optional<std::pair<int, int>> menu;
    ASSERT_TRUE(pump_until([&] { return (menu = open_menu(d_)).has_value(); }, 5000)) << "no menu opened";
    EXPECT_GE(menu->first, second_x_) << "the menu opened at " << menu->first << "," << menu->second;
    EXPECT_LT(menu->first, second_x_ + 1920) << "the menu opened at " << menu->first << "," << menu->second;
    // Near the icon, not across the monitor.
    EXPECT_GT(menu->first, icon_x - 400) << "the menu opened at " << menu->first << "," << menu->second;
    xdo("key Escape");
    ASSERT_TRUE(pump_until([&] { return !open_menu(d_); }, 5000)) << "the menu stayed open";
  }
  // The icon goes before its tray does, as when the program quits.
  service_owner.reset();
  pump_until([] { return false; }, 300);
}

}  // namespace
}  // namespace qarn
