#include "platform/gtk/gtk_host.hpp"
#include "platform/web_process.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtk/main_context_post.hpp"
#include "platform/spawn.hpp"
#include "util/ordered_json.hpp"

namespace qarn::platform::gtk {

namespace {

void fix_size(GtkWindow* w, int width, int height) {
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Constant text: the event's name and payload arrive as arguments, and the
// payload is parsed as JSON, so nothing in them can ever run as code.
constexpr const char* kDeliverEvent =
    "const q = window.__QARN__;"
    "if (q && typeof q.onEvent === 'function') q.onEvent(name, JSON.parse(payload));";

bool is_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// A GPU shows as a DRM render node. Without one, WebKit's accelerated path
// runs on Mesa's software rasterizer, which compiles its shaders on the CPU:
// on such a machine `main` took about twice as long to first paint and the
// web process held about 130 MB more than with WebKit's own CPU rendering.
bool have_gpu() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void post(std::function<void()> fn) { post_to_default_context(std::move(fn)); }

}  // namespace

// Full screen is the window manager's to grant; without one the request
// does nothing and an overlay would stay at its default size in a corner.
// So the window is also placed over its monitor (the one it is on, else the
// primary one) before it shows.
static void cover_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  gtk_window_move(window, r.x, r.y);
  gtk_window_resize(window, r.width, r.height);
}

class GtkWin;

class GtkWindowHost : public WindowHost, public WebProcessWatch {
 public:
  explicit GtkWindowHost(WebViewOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}
  ~GtkWindowHost() override;

  Status init();

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Status deliver_event(std::string_view name, const std::string& payload_json) override;
  Status deliver_event_to(std::string_view label, std::string_view name, const std::string& payload_json) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  std::vector<Monitor> monitors() override;
  Status open_external_uri(const std::string& uri) override;
  void request_exit(int code) override;
  Status restart(const RestartHandOff& hand_off) override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Status watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) override;
  void probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) override;
  Status reload_web_view(const std::shared_ptr<Window>& window) override;

  // Runs f on the event-loop thread and waits for its result.
  template <class F>
  auto sync(F f) -> decltype(f()) {
    using R = decltype(f());
    if (on_main_thread()) return f();
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    post_to_main([p, f = std::move(f)]() mutable { p->set_value(f()); });
    // A loop that no longer runs must not hang a worker for ever.
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return R(fail("window request: the event loop did not answer"));
    return fut.get();
  }

  void fire(const std::shared_ptr<GtkWin>& w, WindowEvent& ev) {
    if (handler_) handler_(std::static_pointer_cast<Window>(w), ev);
  }
  void forget(GtkWin* w);
  std::shared_ptr<GtkWin> find(std::string_view label);
  std::shared_ptr<GtkWin> shared(GtkWin* w);
  void deliver_to(GtkWin& w, const std::string& name, const std::string& payload);
  void handle_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);

  int exit_code() const { return exit_code_; }
  bool quitting() const { return quitting_; }
  void evaluate(const std::string& label, const std::string& script, std::function<void(bool, std::string)> done);

 private:
  WebViewOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::shared_ptr<GtkWin>> windows_;  // event-loop thread only
  mutable std::mutex list_mutex_;                 // guards windows_ for lookups from workers
  WindowEventHandler handler_;
  int exit_code_ = 0;
  bool quitting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkWindowHost* host, std::string label) : host_(host), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override {
    return run<bool>([](GtkWin& w) -> Result<bool> { return gtk_widget_get_visible(w.window_) != FALSE; });
  }
  Result<bool> is_focused() override {
    return run<bool>([](GtkWin& w) -> Result<bool> {
      return gtk_widget_get_visible(w.window_) && gtk_window_has_toplevel_focus(GTK_WINDOW(w.window_));
    });
  }
  Status show() override {
    return run_status([](GtkWin& w) {
      w.adopt_view();
      if (w.fullscreen_) cover_monitor(GTK_WINDOW(w.window_));
      gtk_widget_show(w.window_);
      if (w.fullscreen_) gtk_window_fullscreen(GTK_WINDOW(w.window_));
    });
  }
  Status hide() override {
    return run_status([](GtkWin& w) { gtk_widget_hide(w.window_); });
  }
  Status set_focus() override {
    return run_status([](GtkWin& w) {
      // Focus never shows a hidden window (presenting it would).
      if (!gtk_widget_get_visible(w.window_)) return;
      gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
      if (GdkWindow* gw = gtk_widget_get_window(w.window_)) gdk_window_focus(gw, GDK_CURRENT_TIME);
    });
  }
  Status minimize() override {
    return run_status([](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
  }
  Status destroy() override {
    return run_status([](GtkWin& w) { gtk_widget_destroy(w.window_); });
  }
  Status start_dragging() override {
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
  Status set_always_on_top(bool on) override {
    return run_status([on](GtkWin& w) {
      gtk_window_set_keep_above(GTK_WINDOW(w.window_), on);
      w.always_on_top_ = on;
    });
  }
  Result<bool> is_always_on_top() override {
    return run<bool>([](GtkWin& w) -> Result<bool> { return w.always_on_top_; });
  }
  Status set_size(PhysicalSize size) override {
    return run_status([size](GtkWin& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      int lw = std::max(1, static_cast<int>(size.width) / scale),
          lh = std::max(1, static_cast<int>(size.height) / scale);
      // A window the user may not resize is held at its size by equal
      // minimum and maximum hints, which a program may move.
      if (!w.resizable_) fix_size(GTK_WINDOW(w.window_), lw, lh);
      gtk_window_resize(GTK_WINDOW(w.window_), lw, lh);
    });
  }
  Status set_position(PhysicalPosition pos) override {
    return run_status([pos](GtkWin& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window_));
      gtk_window_move(GTK_WINDOW(w.window_), pos.x / scale, pos.y / scale);
    });
  }
  Result<PhysicalSize> inner_size() override {
    return run<PhysicalSize>([](GtkWin& w) -> Result<PhysicalSize> {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
      int scale = gtk_widget_get_scale_factor(w.window_);
      return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    });
  }
  Result<PhysicalSize> outer_size() override {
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
  Result<PhysicalPosition> inner_position() override { return position(false); }
  Result<PhysicalPosition> outer_position() override { return position(true); }
  Result<double> scale_factor() override {
    return run<double>([](GtkWin& w) -> Result<double> { return gtk_widget_get_scale_factor(w.window_); });
  }
  Result<std::string> title() override {
    return run<std::string>([](GtkWin& w) -> Result<std::string> {
      const char* t = gtk_window_get_title(GTK_WINDOW(w.window_));
      return std::string(t ? t : "");
    });
  }

  Result<PhysicalPosition> position(bool outer) {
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

  // Runs f with the live window on the event-loop thread.
  template <class R, class F>
  R call(F f) {
    auto self = shared_from_this();
    return host_->sync([self, f]() -> R {
      if (!self->window_) return R(fail(fmt::format("window '{}' is gone", self->label_)));
      return f(*self);
    });
  }
  template <class T, class F>
  Result<T> run(F f) {
    return call<Result<T>>(f);
  }
  template <class F>
  Status run_status(F f) {
    return call<Status>([f](GtkWin& w) -> Status {
      f(w);
      return {};
    });
  }

  // A page in a window that was never shown still renders (its frames run),
  // as the interface shows `main` only after its first paint: until the
  // first show the view lives in an offscreen window.
  void adopt_view() {
    if (!offscreen_) return;
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
  }

  GtkWindowHost* host_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* offscreen_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool always_on_top_ = false;
  bool resizable_ = true;
  bool fullscreen_ = false;
  int last_w_ = -1, last_h_ = -1, last_x_ = INT_MIN, last_y_ = INT_MIN;
  // Hear the view's web process fail; event-loop thread only.
  std::vector<WebProcessHandler> process_handlers_;
};

// ---- signals ------------------------------------------------------------------

namespace {

GtkWin* win(gpointer data) { return static_cast<GtkWin*>(data); }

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

void on_destroy(GtkWidget*, gpointer data) {
  GtkWin* w = win(data);
  auto self = w->host_->shared(w);
  if (w->view_) {
    g_signal_handlers_disconnect_by_data(w->view_, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view_), w);
  }
  if (w->offscreen_) {
    GtkWidget* off = w->offscreen_;
    w->offscreen_ = nullptr;
    gtk_widget_destroy(off);
  }
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->process_handlers_.clear();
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

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  GtkWin* w = win(data);
  bool resized = e->width != w->last_w_ || e->height != w->last_h_;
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

gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  GtkWin* w = win(data);
  w->host_->handle_message(w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  return win(data)->host_->decide_policy(d, type);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Runs after the page had its turn: WebKit hands back the keys a page did
// not take. An Escape no page used, or Alt+F4 where no window manager took
// it, asks to close the window (`main` only hides), so every window can be
// left from the keyboard even when its page cannot help.
gboolean on_key_unhandled(GtkWidget* window, GdkEventKey* e, gpointer) {
  auto mods = e->state & gtk_accelerator_get_default_mod_mask();
  bool escape = e->keyval == GDK_KEY_Escape && mods == 0;
  bool alt_f4 = e->keyval == GDK_KEY_F4 && mods == GDK_MOD1_MASK;
  if (!escape && !alt_f4) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

void tell_process_failure(GtkWin* w, WebProcessFailure failure) {
  // A handler may reload, and a reload may fail the process again: the
  // list is copied first.
  auto handlers = w->process_handlers_;
  for (auto& h : handlers) h(failure);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  WebProcessFailure f = WebProcessFailure::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) f = WebProcessFailure::ExceededMemoryLimit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) f = WebProcessFailure::TerminatedByApi;
  tell_process_failure(win(data), f);
}

void on_responsive(GObject* view, GParamSpec*, gpointer data) {
  if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)))
    tell_process_failure(win(data), WebProcessFailure::Unresponsive);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkWindowHost*>(data)->serve(request); }

void finish_call(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
}

std::string user_script(const std::string& label, int scale, const std::string& globals) {
  Json init = Json::object();
  // The core's values first, so that they cannot replace the window's own.
  Json given = Json::parse(globals, nullptr, false);
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) init[it.key()] = it.value();
  init["label"] = label;
  init["scaleFactor"] = scale;
  // The values are written by the JSON writer, so they are data in the page.
  return "window.__QARN__ = Object.assign(window.__QARN__ || {}, " + to_json_text(init) + ");";
}

}  // namespace

// ---- host -------------------------------------------------------------------------

GtkWindowHost::~GtkWindowHost() {
  *alive_ = false;
  std::vector<std::shared_ptr<GtkWin>> left;
  {
    std::lock_guard lock(list_mutex_);
    left = windows_;
  }
  handler_ = nullptr;
  for (auto& w : left) w->process_handlers_.clear();
  for (auto& w : left)
    if (w->window_) gtk_widget_destroy(w->window_);
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

Status GtkWindowHost::init() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  // Idle memory: caches kept small and given back under pressure.
  WebKitMemoryPressureSettings* mps = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(mps, 512);
  webkit_memory_pressure_settings_set_conservative_threshold(mps, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(mps, 0.4);
  webkit_memory_pressure_settings_set_poll_interval(mps, 10);
  context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", mps, nullptr));
  webkit_memory_pressure_settings_free(mps);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);

  settings_ = WEBKIT_SETTINGS(
      g_object_new(WEBKIT_TYPE_SETTINGS, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
                   FALSE, "enable-page-cache", FALSE, "enable-back-forward-navigation-gestures", FALSE, "enable-webgl",
                   FALSE, "enable-webaudio", FALSE, "enable-media-stream", FALSE, "enable-site-specific-quirks", FALSE,
                   "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
                   "hardware-acceleration-policy",
                   options_.acceleration_off || !have_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
                   nullptr));
  return {};
}

std::shared_ptr<GtkWin> GtkWindowHost::find(std::string_view label) {
  std::lock_guard lock(list_mutex_);
  for (auto& w : windows_)
    if (w->label_ == label) return w;
  return nullptr;
}

std::shared_ptr<GtkWin> GtkWindowHost::shared(GtkWin* w) {
  std::lock_guard lock(list_mutex_);
  for (auto& x : windows_)
    if (x.get() == w) return x;
  return nullptr;
}

void GtkWindowHost::forget(GtkWin* w) {
  std::lock_guard lock(list_mutex_);
  std::erase_if(windows_, [&](const auto& x) { return x.get() == w; });
}

std::shared_ptr<Window> GtkWindowHost::get_window(std::string_view label) { return find(label); }

std::vector<std::shared_ptr<Window>> GtkWindowHost::windows() {
  std::lock_guard lock(list_mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> GtkWindowHost::create_window(const WindowConfig& config) {
  return sync([this, config]() -> Result<std::shared_ptr<Window>> {
    if (find(config.label)) return fail(fmt::format("a window labelled '{}' already exists", config.label));
    auto w = std::make_shared<GtkWin>(this, config.label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return fail("gtk_window_new failed");
    w->window_ = window;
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
    // GTK sizes a non-resizable window by its content and ignores resize
    // requests; equal hints keep the user from resizing it instead.
    if (!config.resizable)
      fix_size(gw, static_cast<int>(std::lround(config.width)), static_cast<int>(std::lround(config.height)));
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
    w->always_on_top_ = config.always_on_top;
    w->resizable_ = config.resizable;
    w->fullscreen_ = config.fullscreen;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        user_script(config.label, gtk_widget_get_scale_factor(window), options_.page_globals).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_message_signal), w.get());

    // One web process for every view: later views are related to an open one.
    WebKitWebView* related = nullptr;
    {
      std::lock_guard lock(list_mutex_);
      for (auto& other : windows_)
        if (other->view_) {
          related = other->view_;
          break;
        }
    }
    GObject* view_obj = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                        settings_, "user-content-manager", ucm, nullptr))
                                : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                                        settings_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_obj);
    w->view_ = view;
    if (config.transparent || config.background_color) {
      GdkRGBA bg{0, 0, 0, 0};
      if (config.background_color) {
        const auto& c = *config.background_color;
        bg = {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
      }
      webkit_web_view_set_background_color(view, &bg);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), w.get());
    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) {
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    } else {
      w->offscreen_ = gtk_offscreen_window_new();
      // One pixel taller than the window: moving the view into the window
      // then resizes it, and the resize makes the page draw a new frame into
      // the new window (a static page would otherwise stay blank).
      gtk_window_set_default_size(GTK_WINDOW(w->offscreen_), static_cast<int>(std::lround(config.width)),
                                  static_cast<int>(std::lround(config.height)) + 1);
      gtk_container_add(GTK_CONTAINER(w->offscreen_), GTK_WIDGET(view));
      gtk_widget_show(w->offscreen_);
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_key_unhandled), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), w.get());
    {
      std::lock_guard lock(list_mutex_);
      windows_.push_back(w);
    }
    std::string url = config.url;
    if (!url.empty() && url.front() == '/') url.erase(0, 1);
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + url).c_str());
    if (config.visible) {
      gtk_widget_show(window);
      if (config.fullscreen) gtk_window_fullscreen(gw);
    }
    return std::shared_ptr<Window>(w);
  });
}

Status GtkWindowHost::watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("watch web process: the window has no web view");
  w->process_handlers_.push_back(std::move(on_failure));
  return {};
}

Status GtkWindowHost::reload_web_view(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("reload: the window has no web view");
  webkit_web_view_reload(w->view_);
  return {};
}

void GtkWindowHost::deliver_to(GtkWin& w, const std::string& name, const std::string& payload) {
  if (!w.view_) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(w.view_, kDeliverEvent, -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, finish_call, nullptr);
}

Status GtkWindowHost::deliver_event(std::string_view name, const std::string& payload_json) {
  post_to_main([this, name = std::string(name), payload_json] {
    for (auto& w : windows()) deliver_to(static_cast<GtkWin&>(*w), name, payload_json);
  });
  return {};
}

Status GtkWindowHost::deliver_event_to(std::string_view label, std::string_view name, const std::string& payload_json) {
  post_to_main([this, label = std::string(label), name = std::string(name), payload_json] {
    for (auto& w : windows())
      if (w->label() == label) deliver_to(static_cast<GtkWin&>(*w), name, payload_json);
  });
  return {};
}

void GtkWindowHost::set_window_event_handler(WindowEventHandler handler) { handler_ = std::move(handler); }

std::vector<Monitor> GtkWindowHost::monitors() {
  auto found = sync([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    int n = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      int s = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      out.push_back({model ? model : fmt::format("monitor-{}", i),
                     {r.x * s, r.y * s},
                     {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)},
                     static_cast<double>(s),
                     primary ? m == primary : i == 0});
    }
    return out;
  });
  return found ? std::move(*found) : std::vector<Monitor>{};
}

Status GtkWindowHost::open_external_uri(const std::string& uri) {
  return sync([uri]() -> Status {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "no handler";
      if (err) g_error_free(err);
      return fail("open url", msg);
    }
    return {};
  });
}

void GtkWindowHost::request_exit(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    quitting_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Status GtkWindowHost::restart(const RestartHandOff& hand_off) {
  std::filesystem::path exe = hand_off.program;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("restart", ec.message());
  }
  std::vector<std::string> args = options_.args;
  if (args.empty()) args.push_back(exe.string());
  args[0] = exe.string();
  // Started before the loop ends, so a failure leaves this process running.
  QARN_TRY_STATUS(spawn_with_hand_off(args, hand_off));
  post_to_main([this] {
    exit_code_ = 0;
    quitting_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  return {};
}

void GtkWindowHost::post_to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Work posted before the host went away must not run after it.
  post([alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void GtkWindowHost::handle_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  PageMessage msg;
  msg.window = shared(w);
  char* json = jsc_value_to_json(value, 0);
  msg.message_json = json ? json : "null";
  g_free(json);
  msg.local = w->view_ && is_our_page(webkit_web_view_get_uri(w->view_));
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  auto once = std::make_shared<std::once_flag>();
  msg.reply = [this, ctx, reply, once](bool ok, std::string text) {
    std::call_once(*once, [&] {
      post_to_main([ctx, reply, ok, text = std::move(text)] {
        if (ok) {
          JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
          if (!v) v = jsc_value_new_null(ctx);
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
  };
  if (!options_.on_message) {
    msg.reply(false, "no command receiver");
    return;
  }
  options_.on_message(std::move(msg));
}

gboolean GtkWindowHost::decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_page(uri)) return FALSE;
  // Other origins never load in our views; a link the user followed goes
  // to the system browser if the opener allows it.
  bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && uri && !is_our_page(uri) && options_.open_link) options_.open_link(uri);
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkWindowHost::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_page(uri) && !(uri && std::string_view(uri) == kPageOrigin)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not our page");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<ServedPage> page = options_.serve ? options_.serve(path ? path : "/") : fail("no page server");
  if (!page) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response's type is read from them.
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (page->csp) soup_message_headers_append(headers, "Content-Security-Policy", page->csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkWindowHost::evaluate(const std::string& label, const std::string& script,
                             std::function<void(bool, std::string)> done) {
  auto w = find(label);
  if (!w || !w->view_) {
    done(false, "no such window");
    return;
  }
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> f(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          std::string m = err ? err->message : "failed";
          if (err) g_error_free(err);
          (*f)(false, m);
          return;
        }
        char* json = jsc_value_to_json(v, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(true, out);
      },
      cb);
}

void GtkWindowHost::probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) {
  // A fixed script: every view marks its root with data-view once it is drawn.
  evaluate(window->label(), "!!document.querySelector('[data-view]')",
           [done = std::move(done)](bool ok, std::string value) { done(ok && value == "true"); });
}

// ---- free functions -------------------------------------------------------------

Result<std::unique_ptr<WindowHost>> open_gtk_host(WebViewOptions options) {
  // Global hot keys, simulated copy and capture exist only on X11.
  g_setenv("GDK_BACKEND", "x11", TRUE);
  if (!gtk_init_check(nullptr, nullptr))
    return fail("open display: no X11 display (set DISPLAY, or run under xvfb-run)");
  auto host = std::make_unique<GtkWindowHost>(std::move(options));
  QARN_TRY_STATUS(host->init());
  return std::unique_ptr<WindowHost>(std::move(host));
}

int run_gtk_loop(WindowHost& base) {
  auto& host = static_cast<GtkWindowHost&>(base);
  if (!host.quitting()) gtk_main();
  return host.exit_code();
}

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void press_key_for_tests(WindowHost& host, const std::string& label, unsigned keyval, unsigned modifiers) {
  auto& h = static_cast<GtkWindowHost&>(host);
  auto w = h.find(label);
  if (!w || !w->window_) return;
  GdkWindow* gw = gtk_widget_get_window(w->window_);
  if (!gw) return;
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gw));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = keyval;
  e->key.state = modifiers;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gw)), keyval, &keys, &n) &&
      n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  if (seat) gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

void request_close_for_tests(WindowHost& host, const std::string& label) {
  auto& h = static_cast<GtkWindowHost&>(host);
  if (auto w = h.find(label); w && w->window_) gtk_window_close(GTK_WINDOW(w->window_));
}

void evaluate_for_tests(WindowHost& host, const std::string& label, const std::string& script,
                        std::function<void(bool ok, std::string)> done) {
  static_cast<GtkWindowHost&>(host).evaluate(label, script, std::move(done));
}

}  // namespace qarn::platform::gtk
