#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include "platform/x11/x11_selection.hpp"

#include <poll.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "platform/x11/x11_clear_watch.hpp"
#include "platform/x11/x11_client_of.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// How long a grab waits for the clear watch to take in the input before it.
constexpr std::chrono::milliseconds kClearWatchLimit{1000};

// ISO 8859-1 to UTF-8, for owners that offer only STRING.
std::string latin1_to_utf8(const unsigned char* p, unsigned long n) {
  std::string out;
  out.reserve(n);
  for (unsigned long i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

struct X11SelectionReader::Impl {
  Display* display = nullptr;
  ::Window window = 0;
  Atom utf8 = None, incr = None, target_prop = None, active = None;
  std::unique_ptr<ClearWatch> clear_watch;
  bool wayland_session = false;
  std::mutex mutex;

  // Whether the window manager's own client (its _NET_SUPPORTING_WM_CHECK
  // window's) owns the selection.
  bool owned_by_window_manager(::Window owner) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window wm = 0;
    XErrorTrap trap(display);
    if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && n == 1) wm = *reinterpret_cast<::Window*>(data);
      XFree(data);
    }
    trap.sync();
    return same_client(display, wm, owner);
  }

  ~Impl() {
    if (display) {
      if (window) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }

  // Waits for the next event that match accepts, until deadline.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent* out) {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (match(ev)) {
          *out = ev;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // Reads and deletes our property; false when it is not there.
  bool take_property(Atom* type, std::string* bytes) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, target_prop, 0, LONG_MAX / 4, True, AnyPropertyType, &actual, &format, &n,
                           &after, &data) != Success)
      return false;
    *type = actual;
    if (data) {
      std::size_t size = format == 32 ? n * sizeof(long) : format == 16 ? n * 2 : n;
      if (actual == XA_STRING) {
        *bytes = latin1_to_utf8(data, n);
      } else {
        bytes->assign(reinterpret_cast<char*>(data), size);
      }
      XFree(data);
    }
    return actual != None;
  }

  // One conversion of PRIMARY to target: the text, none when the owner
  // offers no text of that type, or an error.
  Result<std::optional<std::string>> convert(Atom target, std::chrono::milliseconds limit) {
    XDeleteProperty(display, window, target_prop);
    XConvertSelection(display, XA_PRIMARY, target, target_prop, window, CurrentTime);
    XFlush(display);
    XEvent ev;
    auto notified = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == XA_PRIMARY;
    };
    if (!wait_for(notified, Clock::now() + limit, &ev)) return fail("selection", "its owner did not answer in time");
    if (ev.xselection.property == None) return std::optional<std::string>{};
    Atom type = None;
    std::string text;
    if (!take_property(&type, &text)) return fail("selection", "its owner gave nothing");
    if (type != incr) return text;
    // A large selection comes in pieces, each announced by a new value of
    // the property; an empty piece ends it.
    text.clear();
    for (;;) {
      auto piece = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == target_prop &&
               e.xproperty.state == PropertyNewValue;
      };
      if (!wait_for(piece, Clock::now() + limit, &ev)) return fail("selection", "its owner stopped sending");
      std::string chunk;
      if (!take_property(&type, &chunk) || chunk.empty()) return text;
      text += chunk;
    }
  }

  ::Window active_window() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window found = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && n == 1) found = *reinterpret_cast<::Window*>(data);
      XFree(data);
    }
    if (found) return found;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == PointerRoot ? 0 : focus;
  }

  bool window_is_terminal(::Window w) {
    XClassHint hint{};
    if (!XGetClassHint(display, w, &hint)) return false;
    bool yes = is_terminal_class(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return yes;
  }

  // The focus may sit on a child of the client window, or on the frame a
  // window manager put around it: the class is looked for upwards, then
  // among the children.
  bool focused_is_terminal() {
    XErrorTrap trap(display);
    ::Window start = active_window();
    if (!start) return false;
    ::Window root = DefaultRootWindow(display);
    for (::Window w = start; w && w != root;) {
      if (window_is_terminal(w)) return true;
      ::Window r = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(display, w, &r, &parent, &children, &n)) break;
      if (children) XFree(children);
      w = parent;
    }
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    bool yes = false;
    if (XQueryTree(display, start, &r, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !yes; ++i) yes = window_is_terminal(children[i]);
      if (children) XFree(children);
    }
    trap.sync();
    return yes;
  }
};

Result<std::unique_ptr<X11SelectionReader>> X11SelectionReader::create(const char* display_name, bool wayland_session) {
  auto impl = std::make_unique<Impl>();
  impl->wayland_session = wayland_session;
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return fail("XOpenDisplay", "cannot open the X display");
  Display* d = impl->display;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                               CWEventMask, &attrs);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->incr = XInternAtom(d, "INCR", False);
  impl->target_prop = XInternAtom(d, "QARN_SELECTION", False);
  impl->active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XSync(d, False);
  if (auto watch = ClearWatch::start(display_name)) {
    impl->clear_watch = std::move(*watch);
  } else {
    std::fprintf(stderr, "[selection] a cleared selection cannot be told from a current one: %s\n",
                 watch.error().text.c_str());
  }
  return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(impl)));
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11SelectionReader::~X11SelectionReader() = default;

Result<std::optional<std::string>> X11SelectionReader::read_primary_selection(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->mutex);
  const ::Window owner = XGetSelectionOwner(impl_->display, XA_PRIMARY);
  if (owner == None) return std::optional<std::string>{};
  const bool from_wayland = impl_->wayland_session && impl_->owned_by_window_manager(owner);
  // The owner would still give the text the user has since cleared, which
  // may be a password: it is not even read.
  if (!from_wayland && impl_->clear_watch &&
      impl_->clear_watch->cleared_since_selected(impl_->display, kClearWatchLimit))
    return std::optional<std::string>(std::string());
  auto text = impl_->convert(impl_->utf8, limit);
  // An owner that knows only the older text type.
  if (text && !*text) text = impl_->convert(XA_STRING, limit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail("selection", "its owner offers no text");
  return std::move(*text);
}

bool X11SelectionReader::focused_window_is_terminal() {
  std::lock_guard lock(impl_->mutex);
  return impl_->focused_is_terminal();
}

}  // namespace qarn::platform::x11
