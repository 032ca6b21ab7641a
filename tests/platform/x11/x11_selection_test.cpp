// The summon's grab on a real X server: the selected text is read from
// PRIMARY, so no key reaches the window in front and the clipboard is never
// touched; a terminal in front never gets a Ctrl+C.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_test_display.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#undef Status

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "input/selection_grab.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_windows.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"
#include "platform/x11/x11_selection.hpp"

extern char** environ;

namespace qarn {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TestDisplay;

// The grab as the program runs it, on the fake windows and clipboard.
struct GrabApp {
  platform::fake::FakeWindowHost windows;
  platform::fake::FakeClipboard clipboard;
  std::unique_ptr<platform::x11::X11SelectionReader> selection;
  std::unique_ptr<platform::x11::X11KeySimulator> keys;
  std::unique_ptr<App> app;
  std::mutex m;
  std::vector<std::string> shown;

  GrabApp() {
    selection = std::move(platform::x11::X11SelectionReader::create().value());
    keys = std::move(platform::x11::X11KeySimulator::create().value());
    platform::Platform p;
    p.windows = &windows;
    p.web_process = &windows;
    p.clipboard = &clipboard;
    p.clipboard_writer = &clipboard;
    p.clipboard_watch = &clipboard;
    p.keys = keys.get();
    p.selection = selection.get();
    app = std::make_unique<App>(p, AppPaths{});
    windows.add_window("main");
    clipboard.set_text("before");
    app->listen("ghost-shown", [this](std::string_view, const std::string& payload) {
      std::lock_guard lock(m);
      shown.push_back(payload);
    });
  }
  std::vector<std::string> ghost() {
    std::lock_guard lock(m);
    return shown;
  }
};

// An xterm whose shell prints a word and then runs a job that a Ctrl+C
// would end.
class XTerm {
 public:
  explicit XTerm(TestDisplay& td) : td_(td) {
    const char* argv[] = {
        "/usr/bin/xterm", "-geometry", "40x5+0+0", "-e", "/bin/sh", "-c", "echo grabmeword; exec sleep 600", nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~XTerm() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The xterm's window, once it is mapped.
  ::Window window() {
    for (int i = 0; i < 1000 && !win_; ++i) {
      win_ = find(DefaultRootWindow(td_.get()));
      if (!win_) std::this_thread::sleep_for(10ms);
    }
    return win_;
  }
  // The job below the xterm's shell is still running.
  bool job_alive() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(sleep)") == std::string::npos) continue;
      int ppid = std::atoi(line.substr(close + 4).c_str());
      if (ppid == pid_) return true;
    }
    return false;
  }

 private:
  ::Window find(::Window w) {
    XClassHint hint{};
    XWindowAttributes a{};
    if (XGetClassHint(td_.get(), w, &hint)) {
      bool yes = hint.res_class && std::string(hint.res_class) == "XTerm";
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (yes && XGetWindowAttributes(td_.get(), w, &a) && a.map_state == IsViewable) return w;
    }
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    ::Window hit = 0;
    if (XQueryTree(td_.get(), w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !hit; ++i) hit = find(children[i]);
      if (children) XFree(children);
    }
    return hit;
  }
  TestDisplay& td_;
  pid_t pid_ = -1;
  ::Window win_ = 0;
};

void double_click(TestDisplay& td, int x, int y) {
  XTestFakeMotionEvent(td.get(), -1, x, y, CurrentTime);
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(td.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(td.get(), 1, False, CurrentTime);
  }
  XSync(td.get(), False);
}

bool primary_owned(TestDisplay& td) { return XGetSelectionOwner(td.get(), XA_PRIMARY) != None; }

// The word on the xterm's first line, as the user picks it: PRIMARY is
// emptied first, so its owner afterwards is the new selection's.
bool select_xterm_word(TestDisplay& td) {
  XSetSelectionOwner(td.get(), XA_PRIMARY, None, CurrentTime);
  XSync(td.get(), False);
  for (int i = 0; i < 50 && !primary_owned(td); ++i) {
    double_click(td, 12, 8);
    std::this_thread::sleep_for(100ms);
  }
  return primary_owned(td);
}

TEST(X11Selection, TextSelectedInATerminalArrivesAndItsJobSurvives) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  XTerm xterm(td);
  ::Window w = xterm.window();
  ASSERT_NE(w, 0u) << "xterm did not start";
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !xterm.job_alive(); ++i) std::this_thread::sleep_for(10ms);
    return xterm.job_alive();
  }());
  ASSERT_TRUE(select_xterm_word(td)) << "xterm took no selection";
  XSetInputFocus(td.get(), w, RevertToParent, CurrentTime);
  XSync(td.get(), False);

  GrabApp g;
  ASSERT_TRUE(g.selection->focused_window_is_terminal());
  selection_grab_thread(*g.app);
  EXPECT_EQ(g.ghost(), std::vector<std::string>{"\"grabmeword\""});
  EXPECT_TRUE(g.clipboard.writes().empty());
  EXPECT_EQ(g.clipboard.read_clipboard_text().value(), "before");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(xterm.job_alive()) << "the job in the terminal was interrupted";

  // Nothing selected, the terminal still in front: no Ctrl+C goes there.
  XSetSelectionOwner(td.get(), XA_PRIMARY, None, CurrentTime);
  XSync(td.get(), False);
  selection_grab_thread(*g.app);
  EXPECT_EQ(g.ghost(), (std::vector<std::string>{"\"grabmeword\"", "\"\""}));
  EXPECT_TRUE(g.clipboard.writes().empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(xterm.job_alive()) << "a Ctrl+C reached the terminal";
}

// xterm keeps owning PRIMARY, with the same TIMESTAMP and text, after a
// click has cleared its highlight: what the user did since counts.
TEST(X11Selection, ASelectionTheUserClearedSinceCountsAsNothingSelected) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  XTerm xterm(td);
  ::Window w = xterm.window();
  ASSERT_NE(w, 0u) << "xterm did not start";
  XSetSelectionOwner(td.get(), XA_PRIMARY, None, CurrentTime);
  XSync(td.get(), False);
  XSetInputFocus(td.get(), w, RevertToParent, CurrentTime);
  XSync(td.get(), False);
  GrabApp g;
  // The summon's own keys go to a real hot key, as they do in the program.
  auto hotkeys = platform::x11::X11HotkeyService::create();
  ASSERT_TRUE(hotkeys) << hotkeys.error().text;
  std::atomic<int> presses{0};
  const std::uint32_t mods = platform::kHotkeyModControl | platform::kHotkeyModAlt;
  ASSERT_TRUE((*hotkeys)->register_hotkey(mods, 'Z', mods << 16 | 'Z', [&](const platform::HotkeyEvent& e) {
    if (e.state == platform::HotkeyState::Pressed) ++presses;
  }));
  auto summon = [&] {
    const int before = presses.load();
    td.key(XK_Control_L, true);
    td.key(XK_Alt_L, true);
    td.tap(XK_z);
    td.key(XK_Alt_L, false);
    td.key(XK_Control_L, false);
    for (int i = 0; i < 1000 && presses.load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(presses.load(), before) << "the hot key did not fire";
    selection_grab_thread(*g.app);
    return g.ghost().back();
  };
  auto clear_by_click = [&] {
    // Sooner, xterm takes it for the third click of the double click that
    // selected the word, and selects the line.
    std::this_thread::sleep_for(600ms);
    XTestFakeMotionEvent(td.get(), -1, 150, 40, CurrentTime);
    XTestFakeButtonEvent(td.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(td.get(), 1, False, CurrentTime);
    XSync(td.get(), False);
  };

  ASSERT_TRUE(select_xterm_word(td)) << "xterm took no selection";
  EXPECT_EQ(summon(), "\"grabmeword\"");
  EXPECT_EQ(summon(), "\"grabmeword\"") << "nothing happened between the two summons";
  clear_by_click();
  ASSERT_TRUE(primary_owned(td));
  EXPECT_EQ(summon(), "\"\"");
  ASSERT_TRUE(select_xterm_word(td)) << "xterm took no selection";
  EXPECT_EQ(summon(), "\"grabmeword\"") << "the same word selected again";
  td.tap(XK_x);  // typed where the selection was
  EXPECT_EQ(summon(), "\"\"");
  EXPECT_TRUE(g.clipboard.writes().empty());
  (void)(*hotkeys)->unregister_all_hotkeys();
}

// On a Wayland session the compositor's window manager owns PRIMARY for a
// Wayland window's selection, on its own X11 connection beside its check
// window. The user's click into an X11 window (to summon from there) does
// not clear that selection; one an X11 client owns still follows the rule.
TEST(X11Selection, ASelectionPassedAcrossFromWaylandIsNotClearedByX11Input) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_TRUE(wm);
  ::Window root = DefaultRootWindow(wm);
  Atom check = XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False);
  // What a window manager of the test display said, put back at the end.
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<::Window> earlier;
  if (XGetWindowProperty(wm, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (n == 1) earlier = *reinterpret_cast<::Window*>(data);
    XFree(data);
  }
  ::Window check_window = XCreateSimpleWindow(wm, root, -10, -10, 1, 1, 0, 0, 0);
  ::Window bridge = XCreateSimpleWindow(wm, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(wm, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_window), 1);
  Atom utf8 = XInternAtom(wm, "UTF8_STRING", False);
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    while (!stop) {
      while (XPending(wm) > 0) {
        XEvent ev;
        XNextEvent(wm, &ev);
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, wm, r.requestor, r.selection, r.target, None, r.time};
        if (r.target == utf8) {
          const std::string text = "from foot";
          XChangeProperty(wm, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(wm, r.requestor, False, 0, &reply);
        XFlush(wm);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto click = [&] {
    std::this_thread::sleep_for(50ms);
    XTestFakeMotionEvent(td.get(), -1, 300, 300, CurrentTime);
    XTestFakeButtonEvent(td.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(td.get(), 1, False, CurrentTime);
    XSync(td.get(), False);
  };
  auto bridged = platform::x11::X11SelectionReader::create(nullptr, true);
  auto plain = platform::x11::X11SelectionReader::create(nullptr, false);
  ASSERT_TRUE(bridged && plain);
  XSetSelectionOwner(wm, XA_PRIMARY, bridge, CurrentTime);
  XSync(wm, False);
  click();
  auto read = [](auto& reader) {
    auto r = reader->read_primary_selection(std::chrono::milliseconds(2000));
    return r ? r->value_or("<none>") : "error: " + r.error().text;
  };
  EXPECT_EQ(read(*bridged), "from foot") << "the click was in an X11 window, not where the selection is";
  EXPECT_EQ(read(*plain), "") << "on X11 the rule holds for every owner";
  // An X11 client's selection on the Wayland session: cleared by the click.
  ::Window own = XCreateSimpleWindow(td.get(), DefaultRootWindow(td.get()), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(td.get(), XA_PRIMARY, own, CurrentTime);
  XSync(td.get(), False);
  click();
  EXPECT_EQ(read(*bridged), "");

  stop = true;
  serve.join();
  XSetSelectionOwner(td.get(), XA_PRIMARY, None, CurrentTime);
  XDestroyWindow(td.get(), own);
  if (earlier) {
    XChangeProperty(wm, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&*earlier), 1);
  } else {
    XDeleteProperty(wm, root, check);
  }
  XSync(wm, False);
  XCloseDisplay(wm);
}

TEST(X11Selection, TextSelectedInAGtkEntryArrives) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "entry words here");
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, 11);
  auto pump_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return primary_owned(td); })) << "the entry took no selection";

  GrabApp g;
  std::atomic<bool> done{false};
  // The entry answers from this thread's loop while the grab waits.
  std::thread grab([&] {
    selection_grab_thread(*g.app);
    done = true;
  });
  pump_until([&] { return done.load(); });
  grab.join();
  EXPECT_EQ(g.ghost(), std::vector<std::string>{"\"entry words\""});
  EXPECT_TRUE(g.clipboard.writes().empty());
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration();
}

TEST(X11Selection, NothingSelectedElsewhereFallsBackToACopy) {
  TestDisplay td;
  QARN_REQUIRE_DISPLAY(td);
  ::Window w = td.focused_window();
  XSetSelectionOwner(td.get(), XA_PRIMARY, None, CurrentTime);
  XSync(td.get(), False);
  GrabApp g;
  EXPECT_FALSE(g.selection->focused_window_is_terminal());
  std::thread grab([&] { selection_grab_thread(*g.app); });
  KeyCode c = td.code(XK_c);
  XEvent ev;
  bool copied = td.wait_event(
      [&](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == c && e.xkey.window == w; }, &ev);
  grab.join();
  EXPECT_TRUE(copied) << "no Ctrl+C reached the window in front";
  EXPECT_EQ(g.ghost(), std::vector<std::string>{"\"\""});
  // The copy found nothing: the earlier text is back.
  EXPECT_EQ(g.clipboard.read_clipboard_text().value(), "before");
}

}  // namespace
}  // namespace qarn
