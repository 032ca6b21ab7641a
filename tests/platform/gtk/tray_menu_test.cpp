// The tray icon's menu in an XEmbed tray (a panel's notification area of the
// test's own, docked at each edge of the screen): a right click on the icon
// opens the whole menu beside the icon, away from the panel's edge, inside
// the monitor that holds the icon. On one monitor under the test command's
// display, and on two in the desktop part of TwoMonitors.*
// (two_monitor_test.cpp), on its Xorg.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/gtk/gtk_test_hooks.hpp"
#include "platform/gtk/gtk_tray.hpp"
// Last: Xlib's macros would hide names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status
#undef None
#undef Bool

namespace qarn {
namespace {

using platform::gtk::pump_until;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// The edge of the monitor that the panel lies along.
enum class Edge { Top, Bottom, Left, Right };

const char* name_of(Edge e) {
  switch (e) {
    case Edge::Top:
      return "top";
    case Edge::Bottom:
      return "bottom";
    case Edge::Left:
      return "left";
    case Edge::Right:
      return "right";
  }
  return "";
}

// A panel's notification area: owns the tray selection, tells its
// orientation as panels do, and embeds each icon that asks to dock into a
// 24 px cell at (x, y).
class XEmbedTray {
 public:
  XEmbedTray(Display* d, int x, int y, bool vertical) : d_(d) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    cell_ = XCreateWindow(d, DefaultRootWindow(d), x, y, kCell, kCell, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, cell_);
    manager_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    const long orientation = vertical ? 1 : 0;  // _NET_SYSTEM_TRAY_ORIENTATION_VERT : _HORZ
    XChangeProperty(d, manager_, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&orientation), 1);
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

  // Where the docked icon's window lies on the screen (the icon may take
  // less than its cell).
  std::optional<Rect> icon_rect() {
    if (!icon_) return std::nullopt;
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(d_, icon_, &root, &x, &y, &width, &height, &border, &depth) ||
        !XTranslateCoordinates(d_, icon_, root, 0, 0, &x, &y, &child))
      return std::nullopt;
    return Rect{x, y, static_cast<int>(width), static_cast<int>(height)};
  }

  static constexpr int kCell = 24;

 private:
  Display* d_;
  ::Window cell_ = 0, manager_ = 0, icon_ = 0;
};

// Where the mapped popup menu lies on the screen, if one is open.
std::optional<Rect> open_menu(Display* d) {
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<Rect> at;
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
      at = Rect{wa.x, wa.y, wa.width, wa.height};
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return at;
}

// The RandR monitor that holds the point.
Rect monitor_at(Display* d, int x, int y) {
  Rect out{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  for (int i = 0; list && i < n; ++i) {
    const Rect r{list[i].x, list[i].y, list[i].width, list[i].height};
    if (x >= r.x && x < r.right() && y >= r.y && y < r.bottom()) out = r;
  }
  if (list) XRRFreeMonitors(list);
  return out;
}

// Right-clicks the icon in a tray docked at the edge of its monitor, three
// times, and checks where the menu opened: whole, inside the monitor,
// beside the icon on the side away from the edge.
void expect_menu_beside(Display* d, Edge edge, const Rect& cell) {
  SCOPED_TRACE(fmt::format("panel at the {}, icon at {},{}", name_of(edge), cell.x, cell.y));
  const Rect m = monitor_at(d, cell.x + cell.width / 2, cell.y + cell.height / 2);
  XEmbedTray tray(d, cell.x, cell.y, edge == Edge::Left || edge == Edge::Right);
  auto service_owner = std::make_unique<platform::gtk::GtkTrayService>();
  platform::TrayDescription description;
  description.tooltip = "Qarn";
  description.icon_name = "dialog-information";
  description.items = {{"show", "Show"},       {"settings", "Settings"},          {"history", "History"},
                       {"capture", "Capture"}, {"about", "About Qarn Desktop"}, {"quit", "Quit"}};
  ASSERT_TRUE(service_owner->build_tray(description, {}));
  ASSERT_TRUE(pump_until([&] { return tray.serve(); }, 10000)) << "the icon never docked";
  ASSERT_TRUE(pump_until([&] { return service_owner->tray_host() == platform::TrayHost::XEmbed; }, 10000));
  pump_until([] { return false; }, 500);
  const auto docked = tray.icon_rect();
  ASSERT_TRUE(docked) << "the icon's window is gone";
  const Rect icon = *docked;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(std::system(fmt::format("xdotool mousemove {} {} click 3", icon.x + icon.width / 2,
                                      icon.y + icon.height / 2)
                              .c_str()),
              0);
    std::optional<Rect> menu;
    ASSERT_TRUE(pump_until([&] { return (menu = open_menu(d)).has_value(); }, 5000)) << "no menu opened";
    // Its whole size once drawn: wait until GTK has sized the window.
    pump_until([&] { return (menu = open_menu(d)) && menu->height > 60; }, 2000);
    ASSERT_TRUE(menu);
    const Rect r = *menu;
    EXPECT_GT(r.height, 60) << "menu " << r << " shows only in part";
    EXPECT_TRUE(r.x >= m.x && r.y >= m.y && r.right() <= m.right() && r.bottom() <= m.bottom())
        << "menu " << r << " is not whole inside the monitor " << m;
    // Beside the icon: touching it on the side away from the edge, and
    // across from it along the panel.
    constexpr int kGap = 4;
    switch (edge) {
      case Edge::Bottom:
        EXPECT_TRUE(r.bottom() <= icon.y && r.bottom() >= icon.y - kGap) << "menu " << r << " is not above the icon";
        break;
      case Edge::Top:
        EXPECT_TRUE(r.y >= icon.bottom() && r.y <= icon.bottom() + kGap) << "menu " << r << " is not below the icon";
        break;
      case Edge::Left:
        EXPECT_TRUE(r.x >= icon.right() && r.x <= icon.right() + kGap) << "menu " << r << " is not right of the icon";
        break;
      case Edge::Right:
        EXPECT_TRUE(r.right() <= icon.x && r.right() >= icon.x - kGap) << "menu " << r << " is not left of the icon";
        break;
    }
    if (edge == Edge::Top || edge == Edge::Bottom) {
      EXPECT_TRUE(r.x <= icon.right() && r.right() >= icon.x) << "menu " << r << " is not across from the icon";
    } else {
      EXPECT_TRUE(r.y <= icon.bottom() && r.bottom() >= icon.y) << "menu " << r << " is not across from the icon";
    }
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return !open_menu(d); }, 5000)) << "the menu stayed open";
  }
  // The icon goes before its tray does, as when the program quits.
  service_owner.reset();
  pump_until([] { return false; }, 300);
}

constexpr int kCell = XEmbedTray::kCell;

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QARN_TEST_SECOND_MONITOR")) GTEST_SKIP() << "runs on the test command's display";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    w_ = DisplayWidth(d_, DefaultScreen(d_));
    h_ = DisplayHeight(d_, DefaultScreen(d_));
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  Display* d_ = nullptr;
  int w_ = 0, h_ = 0;
};

// A panel along each edge of one monitor, the icon in the middle of it and
// in its far corner, two pixels off the edge as panels hold it.
TEST_F(TrayMenu, OpensWholeBesideTheIconWithThePanelAtEachEdge) {
  const struct {
    Edge edge;
    Rect icon;
  } cases[] = {
      {Edge::Bottom, {w_ / 2, h_ - kCell - 2, kCell, kCell}},
      {Edge::Bottom, {w_ - kCell - 2, h_ - kCell - 2, kCell, kCell}},
      {Edge::Top, {w_ / 2, 2, kCell, kCell}},
      {Edge::Top, {w_ - kCell - 2, 2, kCell, kCell}},
      {Edge::Left, {2, h_ / 2, kCell, kCell}},
      {Edge::Left, {2, h_ - kCell - 2, kCell, kCell}},
      {Edge::Right, {w_ - kCell - 2, h_ / 2, kCell, kCell}},
      {Edge::Right, {w_ - kCell - 2, h_ - kCell - 2, kCell, kCell}},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(expect_menu_beside(d_, c.edge, c.icon));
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

  Display* d_ = nullptr;
  int second_x_ = 0;
};

// The panel on the second monitor, at its bottom and at its right edge,
// the icon in the corner that borders the other monitor or the screen's end.
TEST_F(TwoMonitorDesktopTray, TheMenuOpensWholeOnTheMonitorOfTheIcon) {
  const int right = second_x_ + 1920 - kCell - 2, bottom = 1080 - kCell - 2;
  ASSERT_NO_FATAL_FAILURE(expect_menu_beside(d_, Edge::Bottom, {right - 40, bottom, kCell, kCell}));
  ASSERT_NO_FATAL_FAILURE(expect_menu_beside(d_, Edge::Bottom, {second_x_ + 2, bottom, kCell, kCell}));
  ASSERT_NO_FATAL_FAILURE(expect_menu_beside(d_, Edge::Right, {right, bottom, kCell, kCell}));
  ASSERT_NO_FATAL_FAILURE(expect_menu_beside(d_, Edge::Left, {second_x_ + 2, 1080 / 2, kCell, kCell}));
}

}  // namespace
}  // namespace qarn
