/*
 * Records when PRIMARY last got an owner and when the user last clicked or typed, and answers from
 * the two times whether the selection may have been cleared. start sets up the connection and then
 * leaves it to one thread, whose loop hands events to on_event and on_raw. cleared_since_selected
 * meets that thread through the fields under mutex and the condition variable. It first puts
 * itself in line behind the events already sent: it writes a numbered mark to a property of the
 * marker window over the caller's connection, and waits until the thread has read that mark back.
 */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "platform/x11/x11_clear_watch.hpp"

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/scheduler.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::x11 {

namespace {

// Keys held for a command rather than for typing: the shortcuts (the summon
// itself, Ctrl+C) leave a selection as it was.
bool is_command_modifier(KeySym k) {
  switch (k) {
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
      return true;
    default:
      return false;
  }
}

// X times are 32-bit milliseconds that wrap.
bool later(Time a, Time b) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b)) > 0; }

}  // namespace

struct ClearWatch::Impl {
  Display* display = nullptr;
  ::Window marker = 0;
  Atom marker_atom = None;
  int xi_opcode = 0;
  int fixes_event = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable caught_up;
  // Under mutex. Nothing yet: before the watch began.
  std::optional<Time> selected_at;
  std::optional<Time> input_at;
  // Numbers of the last mark handed out and the highest one read back; the watch has caught up for
  // a caller once marks_seen reaches that caller's number.
  long marks_sent = 0;
  long marks_seen = 0;

  // The watch's thread only.
  std::bitset<256> command_keys_down;

  ~Impl() {
    // The loop uses the display and the pipe, so it is woken and joined before either is closed.
    // After a start that failed early there is no thread, and the fields may still be null or -1.
    if (thread.joinable()) {
      stopping = true;
      char c = 1;
      (void)!write(wake[1], &c, 1);
      thread.join();
    }
    if (display) {
      if (marker) XDestroyWindow(display, marker);
      XCloseDisplay(display);
    }
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  void on_raw(const XIRawEvent& r) {
    std::optional<Time> input;
    if (r.evtype == XI_RawButtonPress) {
      if (r.detail == 1) input = r.time;
    } else if (r.detail >= 0 && r.detail < 256) {
      // Group 0, level 0: the key's plain symbol, whether or not Shift is down.
      KeySym k = XkbKeycodeToKeysym(display, static_cast<KeyCode>(r.detail), 0, 0);
      if (is_command_modifier(k)) {
        // One bit for each keycode, so that letting go of the left Ctrl does not hide a right one
        // still held. With Ctrl down, C is passed over; once its bit is cleared, the next letter
        // counts as input.
        command_keys_down.set(static_cast<std::size_t>(r.detail), r.evtype == XI_RawKeyPress);
      } else if (r.evtype == XI_RawKeyPress && !IsModifierKey(k) && command_keys_down.none()) {
        input = r.time;
      }
    }
    if (!input) return;
    std::lock_guard lock(mutex);
    input_at = input;
  }

  void on_event(XEvent& ev) {
    if (ev.type == fixes_event + XFixesSelectionNotify) {
      const auto& s = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // A disowned PRIMARY reads as no selection anyway.
      if (s.subtype != XFixesSetSelectionOwnerNotify || s.owner == None) return;
      std::lock_guard lock(mutex);
      selected_at = s.selection_timestamp;
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.window == marker && ev.xproperty.atom == marker_atom) {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      long mark = 0;
      if (XGetWindowProperty(display, marker, marker_atom, 0, 1, False, XA_INTEGER, &type, &format, &n, &after,
                             &data) == Success &&
          data) {
        if (format == 32 && n == 1) mark = *reinterpret_cast<long*>(data);
        XFree(data);
      }
      std::lock_guard lock(mutex);
      if (mark > marks_seen) marks_seen = mark;
      caught_up.notify_all();
      return;
    }
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode) return;
    if (!XGetEventData(display, cookie)) return;
    on_raw(*static_cast<const XIRawEvent*>(cookie->data));
    XFreeEventData(display, cookie);
  }

  void loop() {
    while (!stopping) {
      // Events Xlib has already queued do not make the socket readable, so the queue is emptied
      // before poll sleeps without a time limit.
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        on_event(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Only the destructor writes to the pipe, so a byte there means the end and need not be
      // read.
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }
};

Result<std::unique_ptr<ClearWatch>> ClearWatch::start(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return fail("XOpenDisplay", "cannot open the X display");
  Display* d = impl->display;
  int event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &impl->xi_opcode, &event, &error))
    return fail("clear watch", "the X server has no XInput extension");
  // From 2.1 on, raw events reach us while another client (our own hot
  // keys among them) holds a grab.
  int major = 2, minor = 2;
  // 2.1 gives 201 and is refused; 2.2 gives 202.
  if (XIQueryVersion(d, &major, &minor) != Success || major * 100 + minor < 202)
    return fail("clear watch", "the X server has no XInput 2.2");
  if (!XFixesQueryExtension(d, &impl->fixes_event, &error))
    return fail("clear watch", "the X server has no XFIXES extension");
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("clear watch", "cannot create a wake-up pipe");

  ::Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->marker =
      XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
  impl->marker_atom = XInternAtom(d, "QARN_CLEAR_WATCH_MARK", False);
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XISetMask(mask, XI_RawButtonPress);
  XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(d, root, &events, 1);
  XFixesSelectSelectionInput(d, root, XA_PRIMARY, XFixesSetSelectionOwnerNotifyMask);
  // The event selections are in force at the server before the thread starts; from then on the
  // connection belongs to the thread.
  XSync(d, False);
  Impl* raw = impl.get();
  try {
    impl->thread = named_thread("x11-clear-watch", [raw] { raw->loop(); });
  } catch (const std::system_error& e) {
    return fail("clear watch", e.what());
  }
  return std::unique_ptr<ClearWatch>(new ClearWatch(std::move(impl)));
}

ClearWatch::ClearWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClearWatch::~ClearWatch() = default;

bool ClearWatch::cleared_since_selected(Display* asker, std::chrono::milliseconds limit) {
  Impl& w = *impl_;
  long mark = 0;
  {
    std::lock_guard lock(w.mutex);
    mark = ++w.marks_sent;
  }
  // The server tells the watch of this change after every event it sent it
  // before: once the watch has seen the mark, it knows all input until now.
  {
    // The trap ends before the wait below, so its process-wide lock is not held while this call
    // sleeps.
    XErrorTrap trap(asker);
    XChangeProperty(asker, w.marker, w.marker_atom, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&mark), 1);
    trap.sync();
  }
  std::unique_lock lock(w.mutex);
  // A watch that has not caught up may not know of the click that cleared
  // it: nothing is sent then.
  if (!w.caught_up.wait_for(lock, limit, [&] { return w.marks_seen >= mark; })) return true;
  if (!w.input_at) return false;
  // For a selection made at 5000, a click at 5200 counts as clearing it; the press at 4900 that
  // began its drag does not. Across the wrap, 5 is later than 0xFFFFFFF0, since the difference is
  // 21.
  return !w.selected_at || later(*w.input_at, *w.selected_at);
}

}  // namespace qarn::platform::x11
