#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include "platform/x11/x11_capture.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/scheduler.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::x11 {

namespace {

// One channel of a pixel value under its mask, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
  }
  std::uint8_t of(unsigned long pixel) const {
    if (!bits) return 0;
    unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>((v * 255) / ((1ul << bits) - 1));
  }
};

// One pixel of the common 24-bit visual (a 32-bit little-endian word, red
// in bits 16-23, green in 8-15, blue in 0-7) as RGBA with alpha 255, as a
// little-endian word.
constexpr std::uint32_t rgba_of_bgrx(std::uint32_t p) {
  return 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
}

// A row of such pixels. Four at a time, with shifts and masks (plain SSE2
// has no byte shuffle), so that the compiler makes one vector operation of
// each four even at -O2, where a byte at a time stays scalar: it runs over
// every pixel of a screen.
void bgrx_row_to_rgba(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::size_t pixels) {
  for (std::size_t q = 0; q < pixels / 4; ++q, src += 16, dst += 16) {
    std::uint32_t p[4];
    std::memcpy(p, src, 16);
    for (auto& v : p) v = rgba_of_bgrx(v);
    std::memcpy(dst, p, 16);
  }
  for (std::size_t k = 0; k < pixels % 4; ++k, src += 4, dst += 4) {
    std::uint32_t p;
    std::memcpy(&p, src, 4);
    p = rgba_of_bgrx(p);
    std::memcpy(dst, &p, 4);
  }
}

// The image's pixels as RGBA with alpha 255: what the screen shows is
// opaque, whatever the pixel's unused bits hold.
CapturedImage to_rgba(XImage* img) {
  const auto w = static_cast<std::uint32_t>(img->width), h = static_cast<std::uint32_t>(img->height);
  CapturedImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint8_t* dst = out.rgba.data();
  const bool fast = std::endian::native == std::endian::little && img->bits_per_pixel == 32 &&
                    img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff &&
                    img->byte_order == LSBFirst;
  if (fast) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img->data);
    for (std::uint32_t y = 0; y < h; ++y)
      bgrx_row_to_rgba(src + static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line),
                       dst + static_cast<std::size_t>(y) * w * 4, w);
    return out;
  }
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
      const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      dst[0] = r.of(p);
      dst[1] = g.of(p);
      dst[2] = b.of(p);
      dst[3] = 255;
    }
  }
  return out;
}

// A 32-bit property as longs, as Xlib hands them; nothing when absent or
// of another type.
std::optional<std::vector<long>> long_property(Display* display, Window w, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, name, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::vector<long>> out;
  if (data && actual == type && format == 32) {
    const auto* v = reinterpret_cast<const long*>(data);
    out.emplace(v, v + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

struct X11ScreenService::Impl {
  Display* display = nullptr;
  Window root = 0;
  bool shm = false;
  bool monitors = false;
  std::mutex mutex;
  Atom net_workarea = 0, net_current_desktop = 0, net_active_window = 0, net_frame_extents = 0;

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    idle.notify_all();
    if (keeper.joinable()) keeper.join();
    if (display) {
      release_shm();
      XCloseDisplay(display);
    }
  }

  std::optional<std::vector<long>> property(Window w, Atom name, Atom type) {
    return long_property(display, w, name, type);
  }

  // named: with each monitor's name (one more round trip per monitor).
  Result<std::vector<ScreenDisplay>> displays(bool named = true) {
    std::vector<ScreenDisplay> out;
    if (monitors) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(display, root, True, &n);
      for (int i = 0; m && i < n; ++i) {
        char* name = named && m[i].name ? XGetAtomName(display, m[i].name) : nullptr;
        out.push_back({name ? name : fmt::format("monitor-{}", i), m[i].x, m[i].y,
                       static_cast<std::uint32_t>(std::max(0, m[i].width)),
                       static_cast<std::uint32_t>(std::max(0, m[i].height))});
        if (name) XFree(name);
      }
      if (m) XRRFreeMonitors(m);
    }
    // A server without monitors has one display: the whole screen.
    if (out.empty()) {
      const int s = DefaultScreen(display);
      out.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(display, s)),
                     static_cast<std::uint32_t>(DisplayHeight(display, s))});
    }
    return out;
  }

  Result<CapturedImage> via_get_image(const ScreenRect& r) {
    XErrorTrap trap(display);
    XImage* img = XGetImage(display, root, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                            AllPlanes, ZPixmap);
    const int code = trap.sync();
    if (!img) return fail("XGetImage", code ? x_error_text(display, code) : "the server sent no image");
    CapturedImage out = to_rgba(img);
    XDestroyImage(img);
    return out;
  }

  // The shared-memory picture for whole-display captures, attached on both
  // sides. A new segment costs far more than the capture itself (the server
  // and we each fault in every page of it: 60-90 ms for 1920x1080 on a
  // virtual machine, where the whole screen by request takes 3-5 ms), so a
  // capture never waits for one: a whole display without a fitting segment
  // is read by request, and the service's own thread then makes a segment
  // of that size and faults it in on both sides, a band of rows at a time
  // so that neither the server nor another capture waits long for it. It is
  // kept for the next captures of the same size and let go keep_for after
  // its last use, when a capture of another size comes, when a capture into
  // it fails, and at the end.
  // On the heap: the image points at its segment's info.
  struct ShmPicture {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    std::size_t bytes() const {
      return static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    }
  };
  std::unique_ptr<ShmPicture> kept;
  // The size a segment is wanted for, until the service's thread has made it.
  std::optional<std::pair<int, int>> wanted;
  std::chrono::steady_clock::time_point last_use;
  std::chrono::milliseconds keep_for{0};
  std::size_t shared_captures = 0;
  std::condition_variable idle;
  std::thread keeper;
  bool stopping = false;

  static constexpr int kBandRows = 64;

  // Called with the mutex held.
  void drop(std::unique_ptr<ShmPicture>& pic) {
    if (!pic) return;
    {
      XErrorTrap trap(display);
      XShmDetach(display, &pic->info);
      trap.sync();
    }
    shmdt(pic->info.shmaddr);
    pic->image->data = nullptr;
    XDestroyImage(pic->image);
    pic.reset();
  }
  void release_shm() { drop(kept); }

  bool fits(const ShmPicture& pic, int w, int h) const { return pic.image->width == w && pic.image->height == h; }

  // An image header of the screen's format on the segment, without data.
  XImage* shm_image(XShmSegmentInfo& info, int w, int h) {
    const int s = DefaultScreen(display);
    return XShmCreateImage(display, DefaultVisual(display, s), static_cast<unsigned>(DefaultDepth(display, s)), ZPixmap,
                           nullptr, &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  // A new shared-memory picture of the size, attached; with the mutex held.
  Result<std::unique_ptr<ShmPicture>> make_shm_picture(int w, int h) {
    auto pic = std::make_unique<ShmPicture>();
    pic->image = shm_image(pic->info, w, h);
    if (!pic->image) return fail("XShmCreateImage", "no image");
    pic->info.shmid = shmget(IPC_PRIVATE, pic->bytes(), IPC_CREAT | 0600);
    if (pic->info.shmid < 0) {
      const int e = errno;
      XDestroyImage(pic->image);
      return fail("shmget", std::strerror(e));
    }
    pic->info.shmaddr = static_cast<char*>(shmat(pic->info.shmid, nullptr, 0));
    if (pic->info.shmaddr == reinterpret_cast<char*>(-1)) {
      const int e = errno;
      shmctl(pic->info.shmid, IPC_RMID, nullptr);
      XDestroyImage(pic->image);
      return fail("shmat", std::strerror(e));
    }
    pic->image->data = pic->info.shmaddr;
    pic->info.readOnly = False;
    int code = 0;
    bool attached = false;
    {
      XErrorTrap trap(display);
      attached = XShmAttach(display, &pic->info) != 0;
      code = trap.sync();
    }
    // Gone from the system once both sides let go, whatever happens next.
    shmctl(pic->info.shmid, IPC_RMID, nullptr);
    if (!attached || code) {
      shmdt(pic->info.shmaddr);
      pic->image->data = nullptr;
      XDestroyImage(pic->image);
      // The server takes no shared memory from us (another host's server):
      // whole displays are read by request from now on.
      shm = false;
      return fail("XShmAttach", code ? x_error_text(display, code) : "refused");
    }
    return pic;
  }

  // Makes the wanted segment and faults in its pages: the server's by
  // reading the screen into it a band of rows at a time (the mutex let go
  // between bands), ours by reading one byte of each page. Called on the
  // service's thread with the lock held; holds it again on return.
  void prepare(std::unique_lock<std::mutex>& lock, int w, int h) {
    auto made = make_shm_picture(w, h);
    if (!made) return;
    std::unique_ptr<ShmPicture> pic = std::move(*made);
    // A header for one band: XShmGetImage writes at the image's data, at
    // its offset from the segment's start. What it reads is never used
    // (every capture reads the screen anew), so the bands start at x 0.
    XImage* band = shm_image(pic->info, w, std::min(h, kBandRows));
    bool ok = band != nullptr;
    for (int y = 0; ok && y < h; y += kBandRows) {
      band->height = std::min(kBandRows, h - y);
      band->data = pic->info.shmaddr + static_cast<std::ptrdiff_t>(y) * pic->image->bytes_per_line;
      {
        XErrorTrap trap(display);
        ok = XShmGetImage(display, root, band, 0, y, AllPlanes) != 0;
        ok = trap.sync() == 0 && ok;
      }
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      if (stopping || wanted != std::pair{w, h}) ok = false;
    }
    if (band) {
      band->data = nullptr;
      XDestroyImage(band);
    }
    if (ok) {
      lock.unlock();
      const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      const volatile char* at = pic->info.shmaddr;
      for (std::size_t i = 0; i < pic->bytes(); i += page) (void)at[i];
      lock.lock();
      ok = !stopping && wanted == std::pair{w, h};
    }
    if (!ok) {
      drop(pic);
      return;
    }
    release_shm();
    kept = std::move(pic);
    // Kept for keep_for from now: what was wanted is ready only now.
    last_use = std::chrono::steady_clock::now();
  }

  // The service's thread: makes a wanted segment, and lets the kept one go
  // once it has not been used for keep_for.
  void keep_segments() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (wanted) {
        const auto [w, h] = *wanted;
        if (shm && !(kept && fits(*kept, w, h))) prepare(lock, w, h);
        if (wanted == std::pair{w, h}) wanted.reset();
        continue;
      }
      if (!kept) {
        idle.wait(lock);
        continue;
      }
      const auto due = last_use + keep_for;
      if (std::chrono::steady_clock::now() >= due) {
        release_shm();
        continue;
      }
      idle.wait_until(lock, due);
    }
  }

  // A whole display: through the kept segment when it fits; otherwise by
  // request, and a segment of its size is wanted for the next one.
  Result<CapturedImage> whole_display(const ScreenRect& r) {
    if (kept && fits(*kept, r.width, r.height)) {
      if (auto img = via_shm(r)) return img;
      // Shared memory can be refused (a full segment table, a server that
      // changed); the plain request still works.
    } else if (keep_for.count() > 0) {
      release_shm();
      wanted = std::pair{r.width, r.height};
      last_use = std::chrono::steady_clock::now();
      if (!keeper.joinable()) keeper = named_thread("x11-shm-keeper", [this] { keep_segments(); });
      idle.notify_all();
    }
    return via_get_image(r);
  }

  Result<CapturedImage> via_shm(const ScreenRect& r) {
    XImage* img = kept->image;
    bool got = false;
    int code = 0;
    {
      XErrorTrap trap(display);
      got = XShmGetImage(display, root, img, r.x, r.y, AllPlanes) != 0;
      code = trap.sync();
    }
    if (!got || code) {
      // Not kept: whatever went wrong may be the segment's own fault.
      release_shm();
      return fail("XShmGetImage", code ? x_error_text(display, code) : "refused");
    }
    CapturedImage out = to_rgba(img);
    ++shared_captures;
    last_use = std::chrono::steady_clock::now();
    idle.notify_all();
    return out;
  }
};

Result<std::unique_ptr<X11ScreenService>> X11ScreenService::create(const char* display_name,
                                                                   std::chrono::milliseconds keep_capture_buffer) {
  auto impl = std::make_unique<Impl>();
  impl->keep_for = keep_capture_buffer;
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return fail("XOpenDisplay", "cannot open the X display");
  impl->root = DefaultRootWindow(impl->display);
  impl->shm = XShmQueryExtension(impl->display) != 0;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(impl->display, &event_base, &error_base) && XRRQueryVersion(impl->display, &major, &minor)) {
    impl->monitors = major > 1 || (major == 1 && minor >= 5);
  }
  impl->net_workarea = XInternAtom(impl->display, "_NET_WORKAREA", False);
  impl->net_current_desktop = XInternAtom(impl->display, "_NET_CURRENT_DESKTOP", False);
  impl->net_active_window = XInternAtom(impl->display, "_NET_ACTIVE_WINDOW", False);
  impl->net_frame_extents = XInternAtom(impl->display, "_NET_FRAME_EXTENTS", False);
  return std::unique_ptr<X11ScreenService>(new X11ScreenService(std::move(impl)));
}

X11ScreenService::X11ScreenService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenService::~X11ScreenService() = default;

std::size_t X11ScreenService::capture_buffer_bytes() {
  std::lock_guard lock(impl_->mutex);
  return impl_->kept ? impl_->kept->bytes() : 0;
}

std::size_t X11ScreenService::shared_memory_captures() {
  std::lock_guard lock(impl_->mutex);
  return impl_->shared_captures;
}

Result<std::vector<ScreenDisplay>> X11ScreenService::list_displays() {
  std::lock_guard lock(impl_->mutex);
  return impl_->displays();
}

Result<CapturedImage> X11ScreenService::capture_rect(const ScreenRect& r) {
  if (r.width <= 0 || r.height <= 0) return fail("Area size is invalid");
  std::lock_guard lock(impl_->mutex);
  // The server refuses a rectangle that leaves the screen; say so plainly.
  const int s = DefaultScreen(impl_->display);
  const std::int64_t sw = DisplayWidth(impl_->display, s), sh = DisplayHeight(impl_->display, s);
  if (r.x < 0 || r.y < 0 || std::int64_t{r.x} + r.width > sw || std::int64_t{r.y} + r.height > sh)
    return fail("capture",
                fmt::format("{}x{}@{},{} lies outside the {}x{} screen", r.width, r.height, r.x, r.y, sw, sh));
  if (impl_->shm) {
    auto displays = impl_->displays(false);
    const bool whole = displays && std::any_of(displays->begin(), displays->end(), [&](const ScreenDisplay& d) {
                         return d.x == r.x && d.y == r.y && d.width == static_cast<std::uint32_t>(r.width) &&
                                d.height == static_cast<std::uint32_t>(r.height);
                       });
    if (whole) return impl_->whole_display(r);
  }
  return impl_->via_get_image(r);
}

Result<ScreenRect> X11ScreenService::work_area() {
  std::lock_guard lock(impl_->mutex);
  auto area = impl_->property(impl_->root, impl_->net_workarea, XA_CARDINAL);
  if (!area || area->size() < 4) return fail("the window manager publishes no work area");
  std::size_t desktop = 0;
  if (auto cur = impl_->property(impl_->root, impl_->net_current_desktop, XA_CARDINAL); cur && !cur->empty()) {
    desktop = static_cast<std::size_t>((*cur)[0]);
    if (desktop * 4 + 4 > area->size()) desktop = 0;
  }
  const long* v = area->data() + desktop * 4;
  auto i32 = [](long x) { return static_cast<std::int32_t>(std::clamp<long>(x, INT32_MIN, INT32_MAX)); };
  return ScreenRect{i32(v[0]), i32(v[1]), i32(v[2]), i32(v[3])};
}

Result<std::optional<ScreenRect>> X11ScreenService::active_window_frame() {
  std::lock_guard lock(impl_->mutex);
  auto active = impl_->property(impl_->root, impl_->net_active_window, XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::optional<ScreenRect>{};
  const auto w = static_cast<Window>((*active)[0]);
  XErrorTrap trap(impl_->display);
  XWindowAttributes attrs{};
  const bool got = XGetWindowAttributes(impl_->display, w, &attrs) != 0;
  int code = trap.sync();
  if (!got || code) return fail(code ? x_error_text(impl_->display, code) : "no window attributes");
  // A window that is not on screen (one of ours, just hidden) is not in front.
  if (attrs.map_state != IsViewable) return std::optional<ScreenRect>{};
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(impl_->display, w, impl_->root, 0, 0, &x, &y, &child);
  code = trap.sync();
  if (code) return fail(x_error_text(impl_->display, code));
  // left, right, top, bottom; a window without a frame has none.
  long ext[4] = {0, 0, 0, 0};
  if (auto e = impl_->property(w, impl_->net_frame_extents, XA_CARDINAL); e && e->size() >= 4)
    std::copy(e->begin(), e->begin() + 4, ext);
  auto i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return std::optional<ScreenRect>(ScreenRect{i32(std::int64_t{x} - ext[0]), i32(std::int64_t{y} - ext[2]),
                                              i32(std::int64_t{attrs.width} + ext[0] + ext[1]),
                                              i32(std::int64_t{attrs.height} + ext[2] + ext[3])});
}

namespace {

struct PointerAt {
  ScreenPoint at;
  Window child;  // the root's child under it; none over the bare root
};

Result<PointerAt> query_pointer(Display* display, Window root_window) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False: the pointer is on another screen of the display.
  if (!XQueryPointer(display, root_window, &root, &child, &x, &y, &wx, &wy, &mask))
    return fail("the pointer is on another screen");
  return PointerAt{ScreenPoint{x, y}, child};
}

}  // namespace

Result<ScreenPoint> X11ScreenService::pointer_position() {
  std::lock_guard lock(impl_->mutex);
  const PointerAt p = QARN_TRY(query_pointer(impl_->display, impl_->root));
  return p.at;
}

Result<std::optional<ScreenPoint>> X11ScreenService::pointer_over_window() {
  std::lock_guard lock(impl_->mutex);
  const PointerAt p = QARN_TRY(query_pointer(impl_->display, impl_->root));
  // XWayland puts the pointer on the root once it has left its windows.
  if (p.child == 0) return std::optional<ScreenPoint>{};
  return std::optional<ScreenPoint>(p.at);
}

void X11ScreenService::flush_compositor() {
  std::lock_guard lock(impl_->mutex);
  // Two round trips: every request before them has been carried out.
  XSync(impl_->display, False);
  XSync(impl_->display, False);
}

namespace {

// One of this process's windows on the screen: the child of the root that
// holds it (its frame under a window manager, else itself) and the window.
struct OwnWindow {
  Window top = 0, client = 0;
};

// The window in `w`'s tree, `depth` levels down at most, that this process
// made (as its _NET_WM_PID says), or 0.
Window own_window_in(Display* d, Window w, Atom pid_atom, long pid, int depth) {
  if (auto p = long_property(d, w, pid_atom, XA_CARDINAL); p && p->size() == 1 && p->front() == pid) return w;
  if (depth == 0) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n))
    for (unsigned i = 0; i < n && !found; ++i) found = own_window_in(d, children[i], pid_atom, pid, depth - 1);
  if (children) XFree(children);
  return found;
}

// This process's windows shown over any of `rects`, each watched for its
// going (StructureNotify) on `d` from now on.
std::vector<OwnWindow> watch_own_windows(Display* d, const std::vector<ScreenRect>& rects) {
  std::vector<OwnWindow> out;
  XErrorTrap trap(d);  // a window may go while it is looked at
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const long pid = static_cast<long>(getpid());
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    const bool over = std::any_of(rects.begin(), rects.end(), [&a](const ScreenRect& r) {
      return std::int64_t{a.x} < std::int64_t{r.x} + r.width && std::int64_t{r.x} < std::int64_t{a.x} + a.width &&
             std::int64_t{a.y} < std::int64_t{r.y} + r.height && std::int64_t{r.y} < std::int64_t{a.y} + a.height;
    });
    if (!over) continue;
    // A frame holds the client two levels down at most (frame, plate, client).
    if (Window client = own_window_in(d, children[i], pid_atom, pid, 2)) {
      XSelectInput(d, children[i], StructureNotifyMask);
      if (client != children[i]) XSelectInput(d, client, StructureNotifyMask);
      out.push_back({children[i], client});
    }
  }
  if (children) XFree(children);
  trap.sync();
  return out;
}

// Of the watched windows, those that `take_off` took off the screen: the
// frame where it went too, else the window. Their going is in `d`'s queue
// already, and what was drawn before it is what they showed.
std::vector<Window> taken_off(Display* d, const std::vector<OwnWindow>& watched) {
  std::vector<Window> out;
  XErrorTrap trap(d);
  auto viewable = [d](Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  };
  for (const auto& w : watched) {
    if (!viewable(w.top))
      out.push_back(w.top);
    else if (w.client != w.top && !viewable(w.client))
      out.push_back(w.client);
  }
  trap.sync();
  return out;
}

// What of some rectangles of the screen is still to be drawn. A region,
// not a rectangle at a time: the windows under ours each draw their own
// part, and a spot where two of them meet is drawn by neither one whole.
class Undrawn {
 public:
  explicit Undrawn(const std::vector<ScreenRect>& rects) : left_(XCreateRegion()) {
    for (const auto& r : rects) {
      // Rectangles of the screen, which X's 16-bit coordinates hold.
      if (r.width <= 0 || r.height <= 0) continue;
      XRectangle x{static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                   static_cast<unsigned short>(r.height)};
      XUnionRectWithRegion(&x, left_, left_);
    }
  }
  ~Undrawn() { XDestroyRegion(left_); }
  Undrawn(const Undrawn&) = delete;
  Undrawn& operator=(const Undrawn&) = delete;
  bool done() const { return XEmptyRegion(left_); }
  void drawn(const XRectangle& area) {
    Region r = XCreateRegion();
    XRectangle a = area;
    XUnionRectWithRegion(&a, r, r);
    XSubtractRegion(left_, r, left_);
    XDestroyRegion(r);
  }

 private:
  Region left_;
};

}  // namespace

void X11ScreenService::redraw_after(const std::function<void()>& take_off, const std::vector<ScreenRect>& uncovered,
                                    std::chrono::milliseconds at_most) {
  // A connection of its own: the drawings are its only events. The damage
  // of the root is every drawing on the screen, whichever window it is in.
  Display* d = XOpenDisplay(DisplayString(impl_->display));
  int event_base = 0, error_base = 0;
  if (!d || !XDamageQueryExtension(d, &event_base, &error_base)) {
    if (d) XCloseDisplay(d);
    take_off();
    flush_compositor();
    // Then all one can do is give the programs under ours a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return;
  }
  const Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles);
  const auto watched = watch_own_windows(d, uncovered);
  XSync(d, False);
  // What was reported before the windows went is not the redrawing.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
  take_off();
  // Nor is what our windows drew until the server took them off (a page
  // painting itself just then): drawings count once each has gone.
  XSync(d, False);
  auto going = taken_off(d, watched);
  // Only what lies on the screen can be drawn again.
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  std::vector<ScreenRect> on_screen;
  for (const auto& r : uncovered) {
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, sw);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, sh);
    if (x1 > x0 && y1 > y0)
      on_screen.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                           static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
  }
  Undrawn undrawn(on_screen);
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (!undrawn.done()) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == UnmapNotify || ev.type == DestroyNotify) {
        const Window w = ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window;
        std::erase(going, w);
        continue;
      }
      if (ev.type != event_base + XDamageNotify || !going.empty()) continue;
      const auto& e = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      undrawn.drawn(e.area);
    }
    const auto now = std::chrono::steady_clock::now();
    if (undrawn.done() || now >= deadline) break;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    poll(&fd, 1, static_cast<int>(std::clamp<long long>(wait, 1, 50)));
  }
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  flush_compositor();
}

namespace {

// Whether the window, or one it lies in, is a viewable window of this
// process (as its _NET_WM_PID says).
bool ours_and_viewable(Display* d, Window w) {
  XErrorTrap trap(d);  // the window may go while it is looked at
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const long pid = static_cast<long>(getpid());
  const Window root = DefaultRootWindow(d);
  bool found = false;
  for (int depth = 0; depth < 16 && w != 0 && w != root && !found; ++depth) {
    if (auto p = long_property(d, w, pid_atom, XA_CARDINAL); p && p->size() == 1 && p->front() == pid) {
      XWindowAttributes a{};
      found = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
      break;
    }
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  trap.sync();
  return found;
}

// On a connection of its own, a thread grabs the keyboard (the shortcut
// that started it holds it until its keys are released: tried again until
// then) and reads what is typed, until the hold ends and one of our windows
// has the focus.
class X11KeyboardHold : public KeyboardHold {
 public:
  explicit X11KeyboardHold(Display* d) : d_(d) {
    escape_ = XKeysymToKeycode(d_, XK_Escape);
    // Taken here where nothing else holds it, so it is held on return.
    grabbed_ = grab();
    thread_ = std::thread([this] { run(); });
  }
  ~X11KeyboardHold() override {
    at_once_ = true;
    (void)end();
    XCloseDisplay(d_);
  }
  bool end() override {
    ending_ = true;
    if (thread_.joinable()) thread_.join();
    return escaped_;
  }

 private:
  static constexpr auto kFocusAtMost = std::chrono::seconds(1);

  // Where the keys go once given back: the focus window, or with the focus
  // on the pointer's root (no window manager) the window under the pointer.
  bool focus_is_ours() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus == None) return false;
    if (focus == PointerRoot) {
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &x, &y, &wx, &wy, &mask) || child == 0)
        return false;
      focus = child;
    }
    return ours_and_viewable(d_, focus);
  }

  bool grab() {
    return XGrabKeyboard(d_, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  }

  void run() {
    bool grabbed = grabbed_;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
      if (!grabbed && !ending_) grabbed = grab();
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == escape_) escaped_ = true;
      }
      if (ending_) {
        if (!grabbed) break;
        const auto now = std::chrono::steady_clock::now();
        if (!until) until = now + kFocusAtMost;
        if (at_once_ || now >= *until || focus_is_ours()) break;
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 5);
    }
    if (grabbed) {
      // Keys typed until the very end are ours still.
      XSync(d_, False);
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress && ev.xkey.keycode == escape_) escaped_ = true;
      }
      XUngrabKeyboard(d_, CurrentTime);
      XSync(d_, False);
    }
  }

  Display* d_;
  KeyCode escape_ = 0;
  bool grabbed_ = false;
  std::atomic<bool> ending_{false}, at_once_{false};
  std::atomic<bool> escaped_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyboardHold> X11ScreenService::hold_keyboard() {
  Display* d = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    d = XOpenDisplay(DisplayString(impl_->display));
  }
  if (!d) return nullptr;
  try {
    return std::make_unique<X11KeyboardHold>(d);
  } catch (const std::system_error&) {
    // No thread for it: the keys go where they would have gone.
    XCloseDisplay(d);
    return nullptr;
  }
}

bool X11ScreenService::has_compositor() {
  std::lock_guard lock(impl_->mutex);
  // A compositing manager owns the _NET_WM_CM_S<screen> selection while it runs.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(impl_->display));
  Atom selection = XInternAtom(impl_->display, name.c_str(), False);
  return selection != None && XGetSelectionOwner(impl_->display, selection) != None;
}

}  // namespace qarn::platform::x11
