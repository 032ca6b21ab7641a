/*
 * Opens its own X connection, walks the root window's children and copies the pixels of those that
 * are viewable, carry this process's pid and overlap a requested rectangle. The cheap tests come
 * first, so that an image is fetched only for a window that passes them all. A window that fails a
 * step is skipped, and without a display or a window tree the result is empty. Results follow the
 * order of XQueryTree, bottom window first.
 */
#include "platform/wayland/xwayland_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#undef Status

#include <bit>
#include <cstring>
#include <memory>

#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::wayland {

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

bool made_by_us(Display* d, Window w, Atom pid_atom) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands format-32 data over as an array of long, even where long has 64 bits, hence the
  // cast. The tests before it keep data from being read when the property is absent or of another
  // shape.
  const bool ours = XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                        Success &&
                    type == XA_CARDINAL && format == 32 && n == 1 &&
                    *reinterpret_cast<const long*>(data) == static_cast<long>(::getpid());
  if (data) XFree(data);
  return ours;
}

// A channel of a pixel by its mask, as 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A zero mask would make the shift below as wide as the type, which is undefined.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask), bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  // Wide channels drop their low bits, narrow ones are scaled: 1023 of 10 bits gives 1023 >> 2 =
  // 255, 16 of 5 bits gives 16 * 255 / 31 = 131.
  return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
}

CapturedImage rgba_of(XImage* img) {
  const auto w = static_cast<std::uint32_t>(img->width), h = static_cast<std::uint32_t>(img->height);
  // Alpha is filled with 255 here and not written again, so the image is opaque.
  CapturedImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  const bool bgrx = std::endian::native == std::endian::little && img->bits_per_pixel == 32 &&
                    img->byte_order == LSBFirst && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* o = out.rgba.data() + std::size_t{y} * w * 4;
    // Rows may be padded, so the step is bytes_per_line, not w * 4.
    const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t{y} * img->bytes_per_line;
    for (std::uint32_t x = 0; x < w; ++x, o += 4) {
      if (bgrx) {
        o[0] = row[x * 4 + 2];
        o[1] = row[x * 4 + 1];
        o[2] = row[x * 4];
      } else {
        const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        o[0] = channel(p, img->red_mask);
        o[1] = channel(p, img->green_mask);
        o[2] = channel(p, img->blue_mask);
      }
    }
  }
  return out;
}

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  // Edges that only touch do not overlap: x 0 with width 100 misses x 100. The sums are made in 64
  // bits so that they cannot wrap.
  return std::int64_t{a.x} < std::int64_t{b.x} + b.width && std::int64_t{b.x} < std::int64_t{a.x} + a.width &&
         std::int64_t{a.y} < std::int64_t{b.y} + b.height && std::int64_t{b.y} < std::int64_t{a.y} + a.height;
}

}  // namespace

std::vector<ShownPixels> own_windows_shown(const std::vector<ScreenRect>& rects) {
  std::vector<ShownPixels> out;
  if (rects.empty()) return out;
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return out;
  Display* d = display.get();
  // A window may go while it is read.
  x11::XErrorTrap trap(d);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(d);
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width <= 0 || a.height <= 0)
      continue;
    // XWayland's window managers do not reparent: the root's children are
    // the programs' own windows.
    if (!made_by_us(d, children[i], pid_atom)) continue;
    int x = 0, y = 0;
    Window child = 0;
    // Gives the origin inside the border, which is also where XGetImage counts 0, 0 from.
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    const ScreenRect at{x, y, a.width, a.height};
    bool wanted = false;
    for (const auto& rect : rects) wanted = wanted || overlaps(at, rect);
    if (!wanted) continue;
    XImage* img = XGetImage(d, children[i], 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    // Null when the server refuses, as for a window that has gone or lies partly off the screen.
    if (!img) continue;
    out.push_back({at, rgba_of(img)});
    XDestroyImage(img);
  }
  if (children) XFree(children);
  trap.sync();
  return out;
}

}  // namespace qarn::platform::wayland
