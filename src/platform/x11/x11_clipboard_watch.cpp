/*
 * Blocks one thread until the CLIPBOARD selection changes hands, and lets another end that wait.
 * The opener selects the XFixes events and passes the connection and the pipe to the watch, which
 * owns both from then on. wait_for_change then sleeps on the two together, and stop wakes it
 * through the pipe.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "platform/x11/x11_clipboard_watch.hpp"

#include <atomic>

namespace qarn::platform::x11 {

namespace {

class XFixesClipboardWatch : public ClipboardWatch {
 public:
  XFixesClipboardWatch(Display* d, int event_base, int wake_r, int wake_w)
      : display_(d), event_base_(event_base), wake_{wake_r, wake_w} {}
  ~XFixesClipboardWatch() override {
    // Nobody may still be in wait_for_change here, as it polls these descriptors.
    XCloseDisplay(display_);
    close(wake_[0]);
    close(wake_[1]);
  }

  bool wait_for_change() override {
    for (;;) {
      if (stopped_) return false;
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        // One such event is taken per call; further changes stay queued, and the next call returns
        // at once.
        if (ev.type == event_base_ + XFixesSelectionNotify) return true;
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // The byte stays in the pipe and stopped_ stays set, so a stopped watch never waits again.
      if (fds[1].revents & POLLIN) return false;
      // The server hung up: the watch has ended.
      if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    }
  }

  void stop() override {
    stopped_ = true;
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }

 private:
  Display* display_;
  int event_base_;
  int wake_[2];
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<ClipboardWatch>> open_xfixes_clipboard_watch(const char* display_name) {
  Display* d = XOpenDisplay(display_name);
  if (!d) return fail("XOpenDisplay failed", "cannot open the X display");
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    // No watch owns the connection yet, so each failure from here on closes it by hand.
    XCloseDisplay(d);
    return fail("XFixesQueryExtension failed", "the X server has no XFIXES extension");
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(d);
    return fail("pipe failed", "cannot create a wake-up pipe");
  }
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  return std::unique_ptr<ClipboardWatch>(std::make_unique<XFixesClipboardWatch>(d, event_base, wake[0], wake[1]));
}

}  // namespace qarn::platform::x11
