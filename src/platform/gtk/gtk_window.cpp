// The toplevel of each window: its operations, its configuration and the
// signals that become the core's window events.
#include <gdk/gdkx.h>
// Xlib's macros would hide our result type.
#undef Status
#undef None

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/capture.hpp"
#include "platform/gtk/gtk_host_impl.hpp"

namespace qarn::platform::gtk {

namespace {

void fix_size(GtkWindow* w, int width, int height) {
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Full screen is the window manager's to grant; without one the request
// does nothing and an overlay would stay at its default size in a corner.
// So the window is also placed over its display before it shows: the one
// it was moved to (the core moves an overlay to the display the user
// works on), else the monitor it is on, else the primary one.
void cover_monitor(GtkWindow* window, const std::optional<GdkRectangle>& given) {
  GdkRectangle r{};
  if (given && given->width > 0 && given->height > 0) {
    r = *given;
  } else {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    gdk_monitor_get_geometry(monitor, &r);
  }
  gtk_window_move(window, r.x, r.y);
  gtk_window_resize(window, r.width, r.height);
}

// An overlay given the box around several monitors asks the window manager
// to stretch full screen over all of them; otherwise full screen covers
// the one it is on.
void fullscreen_over_cover(GtkWindow* window, const std::optional<GdkRectangle>& cover) {
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  int inside = 0;
  if (cover && cover->width > 0 && cover->height > 0) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle m{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
      if (m.x >= cover->x && m.y >= cover->y && m.x + m.width <= cover->x + cover->width &&
          m.y + m.height <= cover->y + cover->height)
        ++inside;
    }
  }
  gdk_window_set_fullscreen_mode(gdk, inside > 1 ? GDK_FULLSCREEN_ON_ALL_MONITORS : GDK_FULLSCREEN_ON_CURRENT_MONITOR);
}

}  // namespace

Result<bool> GtkWin::is_visible() {
  return run<bool>([](GtkWin& w) -> Result<bool> { return gtk_widget_get_visible(w.window_) != FALSE; });
}

Result<bool> GtkWin::is_focused() {
  return run<bool>([](GtkWin& w) -> Result<bool> {
    return gtk_widget_get_visible(w.window_) && gtk_window_has_toplevel_focus(GTK_WINDOW(w.window_));
  });
}

Status GtkWin::show() {
  return run_status([](GtkWin& w) {
    // Until its page has drawn in the window now shown (a page that loaded
    // while hidden is moved into it and takes a moment to take input).
    if (w.fullscreen_ && !w.holding_input_) w.hold_input_until_drawn();
    w.adopt_view();
    if (w.fullscreen_) {
      cover_monitor(GTK_WINDOW(w.window_), w.cover_);
      fullscreen_over_cover(GTK_WINDOW(w.window_), w.cover_);
    }
    gtk_widget_show(w.window_);
    if (w.fullscreen_) gtk_window_fullscreen(GTK_WINDOW(w.window_));
  });
}

namespace {

// The window that stands for ours among the root's children: the window
// manager's frame around it, or the window itself without one.
::Window frame_of(Display* d, ::Window w) {
  for (int depth = 0; depth < 16; ++depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return w;
    if (children) XFree(children);
    if (!parent || parent == root) return w;
    w = parent;
  }
  return w;
}

// How long a window manager may take to take its frame down after ours.
constexpr auto kFrameGoneWait = std::chrono::milliseconds(500);

}  // namespace

Status GtkWin::hide() {
  return run_status([](GtkWin& w) {
    GdkDisplay* display = gtk_widget_get_display(w.window_);
    GdkWindow* gw = gtk_widget_get_window(w.window_);
    const bool x11 = gw && GDK_IS_X11_WINDOW(gw) && gtk_widget_get_visible(w.window_);
    Display* d = x11 ? GDK_WINDOW_XDISPLAY(gw) : nullptr;
    gdk_x11_display_error_trap_push(display);
    const ::Window frame = x11 ? frame_of(d, GDK_WINDOW_XID(gw)) : 0;
    // GTK places a window it maps again anew (a centred one on the primary
    // monitor): it comes back where it was, or where it is moved meanwhile.
    const bool keep_place = !w.fullscreen_ && gtk_widget_get_visible(w.window_);
    int px = 0, py = 0;
    if (keep_place) gtk_window_get_position(GTK_WINDOW(w.window_), &px, &py);
    gtk_widget_hide(w.window_);
    if (keep_place) gtk_window_move(GTK_WINDOW(w.window_), px, py);
    // Returns once the server has taken the window off the screen, and the
    // window manager its frame (which shows what was ours until it goes): a
    // capture that follows must not find either there.
    gdk_display_sync(display);
    if (x11 && frame != GDK_WINDOW_XID(gw)) {
      const auto deadline = std::chrono::steady_clock::now() + kFrameGoneWait;
      XWindowAttributes a{};
      while (XGetWindowAttributes(d, frame, &a) && a.map_state == IsViewable &&
             std::chrono::steady_clock::now() < deadline)
        g_usleep(2000);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  });
}

Status GtkWin::set_focus() {
  return run_status([](GtkWin& w) {
    // Focus never shows a hidden window (presenting it would).
    if (!gtk_widget_get_visible(w.window_)) return;
    // A request stamped "current time" (0) reads to a window manager's
    // focus-stealing guard as older than the user's last input, so openbox
    // and its kin leave the window behind the one in front and only mark it
    // urgent. We focus only on the user's behalf (a shortcut, the tray, a
    // button) or to tell the user something, so the request carries the
    // server's time of now.
    guint32 now = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(w.window_);
    if (gw && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(w.window_), now);
    if (gw) gdk_window_focus(gw, now);
  });
}

Status GtkWin::minimize() {
  return run_status([](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}

Status GtkWin::destroy() {
  return run_status([](GtkWin& w) { gtk_widget_destroy(w.window_); });
}

Status GtkWin::start_dragging() {
  return call<Status>([](GtkWin& w) -> Status {
    GdkDisplay* display = gtk_widget_get_display(w.window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !gtk_widget_get_visible(w.window_)) return fail("start dragging: no pointer over the window");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Status GtkWin::set_always_on_top(bool on) {
  return run_status([on](GtkWin& w) {
    gtk_window_set_keep_above(GTK_WINDOW(w.window_), on);
    w.always_on_top_ = on;
  });
}

Result<bool> GtkWin::is_always_on_top() {
  return run<bool>([](GtkWin& w) -> Result<bool> { return w.always_on_top_; });
}

Status GtkWin::set_size(PhysicalSize size) {
  return run_status([size](GtkWin& w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
    int lw = std::max(1, static_cast<int>(size.width) / scale), lh = std::max(1, static_cast<int>(size.height) / scale);
    // A window the user may not resize is held at its size by equal
    // minimum and maximum hints, which a program may move.
    if (!w.resizable_) fix_size(GTK_WINDOW(w.window_), lw, lh);
    gtk_window_resize(GTK_WINDOW(w.window_), lw, lh);
    if (w.fullscreen_) {
      GdkRectangle r = w.cover_.value_or(GdkRectangle{});
      r.width = lw, r.height = lh;
      w.cover_ = r;
    }
  });
}

Status GtkWin::set_position(PhysicalPosition pos) {
  return run_status([pos](GtkWin& w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
    gtk_window_move(GTK_WINDOW(w.window_), pos.x / scale, pos.y / scale);
    if (w.fullscreen_) {
      GdkRectangle r = w.cover_.value_or(GdkRectangle{});
      r.x = pos.x / scale, r.y = pos.y / scale;
      w.cover_ = r;
    }
  });
}

Result<PhysicalSize> GtkWin::inner_size() {
  return run<PhysicalSize>([](GtkWin& w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window_);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<PhysicalSize> GtkWin::outer_size() {
  return run<PhysicalSize>([](GtkWin& w) -> Result<PhysicalSize> {
    int scale = gtk_widget_get_scale_factor(w.window_);
    if (GdkWindow* gw = gtk_widget_get_window(w.window_)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalSize{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<double> GtkWin::scale_factor() {
  return run<double>([](GtkWin& w) -> Result<double> { return gtk_widget_get_scale_factor(w.window_); });
}

Result<std::string> GtkWin::title() {
  return run<std::string>([](GtkWin& w) -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(w.window_));
    return std::string(t ? t : "");
  });
}

Result<PhysicalPosition> GtkWin::position(bool outer) {
  return run<PhysicalPosition>([outer](GtkWin& w) -> Result<PhysicalPosition> {
    int scale = gtk_widget_get_scale_factor(w.window_);
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(w.window_);
    if (gw && outer) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      x = r.x;
      y = r.y;
    } else if (gw) {
      gdk_window_get_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  });
}

namespace {

// The picture as cairo draws it: 32-bit native words, x, red, green, blue.
cairo_surface_t* surface_of(const CapturedImage& img, int scale) {
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  if (w <= 0 || h <= 0 || img.rgba.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)
    return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = img.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x, src += 4)
      dst[x] = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | std::uint32_t{src[2]};
  }
  cairo_surface_mark_dirty(s);
  cairo_surface_set_device_scale(s, scale, scale);
  return s;
}

void drop_backdrop(GtkWin& w) {
  if (w.backdrop_) cairo_surface_destroy(std::exchange(w.backdrop_, nullptr));
}

void drop_held(GtkWin& w) {
  for (GdkEvent* e : w.held_) gdk_event_free(e);
  w.held_.clear();
  if (w.drawn_poll_) g_source_remove(std::exchange(w.drawn_poll_, 0));
  w.holding_input_ = false;
}

// Over the view until its page has drawn its view and its own picture of
// the screen: until then the view is black (a transparent page without a
// compositor), and the window shows the picture instead.
gboolean on_draw_backdrop(GtkWidget*, cairo_t* cr, gpointer data) {
  GtkWin* w = win(data);
  if (!w->backdrop_ || !w->holding_input_) return FALSE;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, w->backdrop_, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// A fixed script: the page has drawn its view (it marks its root with
// data-view) and its picture of the screen, if it has one (the picture's
// canvas says data-drawn).
constexpr const char* kPageDrawn =
    "!!document.querySelector('[data-view]') && "
    "[...document.querySelectorAll('[data-backdrop]')].every((e) => e.dataset.drawn !== undefined)";

// Whether the view, drawn as GTK would draw it now, shows its page: the
// page saying it drew is not yet its frame in the view (a busy machine),
// and until then the view is one flat black. A page that shows the picture
// of a screen that is itself one colour matches the picture.
bool view_shows_its_page(GtkWin& w) {
  if (!w.backdrop_ || !w.view_) return true;
  GtkWidget* view = GTK_WIDGET(w.view_);
  const int vw = gtk_widget_get_allocated_width(view), vh = gtk_widget_get_allocated_height(view);
  if (vw <= 0 || vh <= 0) return true;
  constexpr int kCols = 48, kRows = 27;
  auto sample = [&](auto&& paint) {
    std::vector<std::uint32_t> out;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kCols, kRows);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return out;
    }
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, static_cast<double>(kCols) / vw, static_cast<double>(kRows) / vh);
    paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x)
        out.push_back(reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x] &
                      0xffffffu);
    cairo_surface_destroy(s);
    return out;
  };
  const auto shown = sample([&](cairo_t* cr) { gtk_widget_draw(view, cr); });
  const auto picture = sample([&](cairo_t* cr) {
    cairo_set_source_surface(cr, w.backdrop_, 0, 0);
    cairo_paint(cr);
  });
  if (shown.empty() || shown.size() != picture.size()) return true;
  if (std::any_of(shown.begin(), shown.end(), [&](std::uint32_t p) { return p != shown.front(); })) return true;
  auto near = [](std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16}) d += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
    return d <= 24;
  };
  std::size_t same = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) same += near(shown[i], picture[i]) ? 1 : 0;
  return same * 10 >= shown.size() * 9;
}

// Enough for a press, a drag's last place and a release, several times over.
constexpr std::size_t kMostHeld = 64;
constexpr guint kDrawnPollMs = 25;
// A page that never draws gets what was held after this long all the same.
constexpr gint64 kHoldAtMostUs = 15'000'000;

gboolean on_pointer_held(GtkWidget*, GdkEvent* e, gpointer data) {
  GtkWin* w = win(data);
  if (!w->holding_input_ || w->replaying_) return FALSE;
  // Only the latest place of a run of moves matters.
  if (e->type == GDK_MOTION_NOTIFY && !w->held_.empty() && w->held_.back()->type == GDK_MOTION_NOTIFY) {
    gdk_event_free(w->held_.back());
    w->held_.back() = gdk_event_copy(e);
  } else if (w->held_.size() < kMostHeld) {
    w->held_.push_back(gdk_event_copy(e));
  }
  return TRUE;
}

}  // namespace

Status GtkWin::set_backdrop(std::shared_ptr<const CapturedImage> picture) {
  return run_status([picture = std::move(picture)](GtkWin& w) {
    drop_backdrop(w);
    if (picture) w.backdrop_ = surface_of(*picture, std::max(1, gtk_widget_get_scale_factor(w.window_)));
    gtk_widget_queue_draw(w.window_);
  });
}

GtkWin::~GtkWin() {
  drop_backdrop(*this);
  drop_held(*this);
}

void GtkWin::hold_input_until_drawn() {
  if (!view_) return;
  holding_input_ = true;
  if (backdrop_) gtk_widget_queue_draw(window_);
  if (!input_connected_) {
    // The window's own, too: a press can reach it before the view's window
    // is mapped in it.
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    for (GtkWidget* target : {GTK_WIDGET(view_), window_})
      for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event"})
        g_signal_connect(target, signal, G_CALLBACK(on_pointer_held), this);
    input_connected_ = true;
  }
  if (drawn_poll_) return;
  const gint64 until = g_get_monotonic_time() + kHoldAtMostUs;
  struct Poll {
    std::weak_ptr<GtkWin> weak;
    gint64 until;
  };
  drawn_poll_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDrawnPollMs,
      [](gpointer data) -> gboolean {
        auto* poll = static_cast<Poll*>(data);
        auto w = poll->weak.lock();
        if (!w || !w->view_ || !w->holding_input_) return G_SOURCE_REMOVE;
        if (g_get_monotonic_time() > poll->until) {
          w->drawn_poll_ = 0;
          w->release_held_input();
          return G_SOURCE_REMOVE;
        }
        // The page takes input once its view is in a mapped window.
        if (w->asking_ || !gtk_widget_get_mapped(GTK_WIDGET(w->view_))) return G_SOURCE_CONTINUE;
        w->asking_ = true;
        std::weak_ptr<GtkWin> again = w;
        w->host_->evaluate(w->label_, kPageDrawn, [again](bool ok, const std::string& value) {
          auto self = again.lock();
          if (!self) return;
          self->asking_ = false;
          // Seen twice, a poll apart: the page's next frame has the picture.
          const bool drawn = ok && value == "true";
          self->drawn_seen_ = drawn ? self->drawn_seen_ + 1 : 0;
          if (self->drawn_seen_ >= 2 && self->holding_input_ && view_shows_its_page(*self))
            self->release_held_input();
        });
        return G_SOURCE_CONTINUE;
      },
      new Poll{weak_from_this(), until}, [](gpointer data) { delete static_cast<Poll*>(data); });
}

void GtkWin::release_held_input() {
  if (drawn_poll_) g_source_remove(std::exchange(drawn_poll_, 0));
  holding_input_ = false;
  drawn_seen_ = 0;
  if (window_ && backdrop_) gtk_widget_queue_draw(window_);
  std::vector<GdkEvent*> held = std::exchange(held_, {});
  replaying_ = true;
  for (GdkEvent* e : held) {
    if (view_) gtk_widget_event(GTK_WIDGET(view_), e);
    gdk_event_free(e);
  }
  replaying_ = false;
}

void GtkWin::adopt_view() {
  if (!offscreen_) return;
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);
  gtk_widget_destroy(offscreen_);
  offscreen_ = nullptr;
}

bool GtkWin::build(const WindowConfig& config) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return false;
  window_ = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  hints_ = hints;
  hint_mask_ = mask;
  // GTK sizes a non-resizable window by its content and ignores resize
  // requests; equal hints keep the user from resizing it instead.
  if (!config.resizable)
    fix_size(gw, static_cast<int>(std::lround(config.width)), static_cast<int>(std::lround(config.height)));
  // A tiling window manager (sway, i3) tiles every window it is not told
  // is a dialog, each time it maps: ours are small dialogs, and float.
  if (!config.fullscreen) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_accept_focus(gw, config.focus);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(gw, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  always_on_top_ = config.always_on_top;
  resizable_ = config.resizable;
  fullscreen_ = config.fullscreen;
  return true;
}

// ---- signals ------------------------------------------------------------------

namespace {

void fire(GtkWin* w, WindowEvent::Kind kind, bool* prevent = nullptr) {
  auto self = w->host_->shared(w);
  if (!self) return;
  WindowEvent ev{kind};
  w->host_->fire(self, ev);
  if (prevent) *prevent = ev.prevent_close;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  bool prevent = false;
  fire(win(data), WindowEvent::Kind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

// What a closed overlay's page left in the shared web process: the pictures
// it decoded (a whole screen each time) stay in its memory cache, under an
// address no page asks for again, until WebKit prunes it on its own.
void let_go_of_page_memory(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!context) return;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* manager = webkit_web_context_get_website_data_manager(WEBKIT_WEB_CONTEXT(data));
        if (manager)
          webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(context), g_object_unref);
}

void on_destroy(GtkWidget*, gpointer data) {
  GtkWin* w = win(data);
  auto self = w->host_->shared(w);
  if (w->view_ && w->fullscreen_) let_go_of_page_memory(w->view_);
  if (w->view_) {
    g_signal_handlers_disconnect_by_data(w->view_, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view_), w);
  }
  if (w->notice_) {
    // The view is out of the window while a notice is in its place: it goes
    // with the window all the same.
    w->notice_ = w->notice_text_ = w->notice_button_ = nullptr;
    w->notice_action_ = nullptr;
    if (w->view_) {
      gtk_widget_destroy(GTK_WIDGET(w->view_));
      g_object_unref(w->view_);
    }
  }
  if (w->offscreen_) {
    GtkWidget* off = w->offscreen_;
    w->offscreen_ = nullptr;
    gtk_widget_destroy(off);
  }
  drop_backdrop(*w);
  drop_held(*w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->process_handlers_.clear();
  w->input_handlers_.clear();
  w->host_->forget(w);
  if (self) {
    WindowEvent ev{WindowEvent::Kind::Destroyed};
    w->host_->fire(self, ev);
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire(win(data), WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  fire(win(data), WindowEvent::Kind::Unfocused);
  return FALSE;
}

// A tiling window manager gives a window the size of its tile, whatever
// its hints say. GTK, held to them, asks for its own size back and holds
// its drawing until it gets it, which the tile never gives: the window
// would keep its old pixels. The hints make room for the size given.
void make_room_for(GtkWin* w, int width, int height) {
  if (!w->resizable_ || w->fullscreen_ || !w->hint_mask_ || width <= 0 || height <= 0) return;
  GdkGeometry& h = w->hints_;
  bool changed = false;
  auto widen = [&changed](bool on, int& bound, int given, bool below) {
    if (on && (below ? given < bound : given > bound)) {
      bound = given;
      changed = true;
    }
  };
  widen(w->hint_mask_ & GDK_HINT_MIN_SIZE, h.min_width, width, true);
  widen(w->hint_mask_ & GDK_HINT_MIN_SIZE, h.min_height, height, true);
  widen(w->hint_mask_ & GDK_HINT_MAX_SIZE, h.max_width, width, false);
  widen(w->hint_mask_ & GDK_HINT_MAX_SIZE, h.max_height, height, false);
  if (!changed) return;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &h, static_cast<GdkWindowHints>(w->hint_mask_));
  gtk_widget_queue_resize(w->window_);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  GtkWin* w = win(data);
  bool resized = e->width != w->last_w_ || e->height != w->last_h_;
  if (resized) make_room_for(w, e->width, e->height);
  bool moved = e->x != w->last_x_ || e->y != w->last_y_;
  w->last_w_ = e->width;
  w->last_h_ = e->height;
  w->last_x_ = e->x;
  w->last_y_ = e->y;
  if (resized) fire(w, WindowEvent::Kind::Resized);
  if (moved) fire(w, WindowEvent::Kind::Moved);
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) { fire(win(data), WindowEvent::Kind::ScaleFactorChanged); }

bool is_close_key(const GdkEventKey* e) {
  auto mods = e->state & gtk_accelerator_get_default_mod_mask();
  bool escape = e->keyval == GDK_KEY_Escape && mods == 0;
  bool alt_f4 = e->keyval == GDK_KEY_F4 && mods == GDK_MOD1_MASK;
  return escape || alt_f4;
}

// Runs after the page had its turn: WebKit hands back the keys a page did
// not take. An Escape no page used, or Alt+F4 where no window manager took
// it, asks to close the window (`main` only hides), so every window can be
// left from the keyboard even when its page cannot help.
gboolean on_key_unhandled(GtkWidget* window, GdkEventKey* e, gpointer) {
  if (!is_close_key(e)) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

// Runs before the page: a view whose web process is gone swallows every key
// without an answer, so the close keys act at once until a page is back.
gboolean on_key_page_gone(GtkWidget* window, GdkEventKey* e, gpointer data) {
  if (!win(data)->page_gone_ || !is_close_key(e)) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

}  // namespace

void GtkWin::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_page_gone), this);
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(on_key_unhandled), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  if (fullscreen_) {
    g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw_backdrop), this);
    // An overlay maps at once, long before its page is up: a press made
    // then is the start of the user's drag, not lost.
    hold_input_until_drawn();
  }
}

}  // namespace qarn::platform::gtk
