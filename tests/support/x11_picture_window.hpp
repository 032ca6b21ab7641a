#pragma once
// A picture shown on a test's X display, for capture and recognition tests
// and the benchmarks.
#include <vector>

// The core's headers before X's, whose macros (None, Status) they would meet.
#include "platform/capture.hpp"

#include <X11/Xlib.h>

namespace qarn::testing {

// A pixmap of the drawable's screen that holds the picture.
inline Pixmap picture_pixmap(Display* d, Drawable on, const platform::CapturedImage& img) {
  const int s = DefaultScreen(d);
  Pixmap p = XCreatePixmap(d, on, img.width, img.height, static_cast<unsigned>(DefaultDepth(d, s)));
  std::vector<char> bgrx(img.rgba.size());
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    bgrx[i] = static_cast<char>(img.rgba[i + 2]);
    bgrx[i + 1] = static_cast<char>(img.rgba[i + 1]);
    bgrx[i + 2] = static_cast<char>(img.rgba[i]);
    bgrx[i + 3] = 0;
  }
  XImage* xi = XCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, 0, bgrx.data(),
                            img.width, img.height, 32, 0);
  GC gc = XCreateGC(d, p, 0, nullptr);
  XPutImage(d, p, gc, xi, 0, 0, 0, 0, img.width, img.height);
  xi->data = nullptr;
  XDestroyImage(xi);
  XFreeGC(d, gc);
  return p;
}

// A mapped, undecorated window at (x, y) whose background is the picture:
// the server paints it itself whenever it is exposed.
class PictureWindow {
 public:
  PictureWindow(Display* d, int x, int y, const platform::CapturedImage& img) : d_(d) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    w_ = XCreateWindow(d, DefaultRootWindow(d), x, y, img.width, img.height, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect, &a);
    Pixmap p = picture_pixmap(d, w_, img);
    XSetWindowBackgroundPixmap(d, w_, p);
    XFreePixmap(d, p);
    XSelectInput(d, w_, StructureNotifyMask);
    XMapRaised(d, w_);
    XEvent ev;
    do XWindowEvent(d, w_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XClearWindow(d, w_);
    XSync(d, False);
  }
  ~PictureWindow() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  ::Window id() const { return w_; }

 private:
  Display* d_;
  ::Window w_ = 0;
};

}  // namespace qarn::testing
