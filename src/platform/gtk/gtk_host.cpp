// The host: its list of windows, creating them, the desktop's monitors,
// links, exit and restart, and work handed to the event-loop thread.
#include "platform/gtk/gtk_host.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>
// Xlib's names that clash with ours.
#undef Status
#undef None

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_host_impl.hpp"
#include "platform/gtk/gtk_opener.hpp"
#include "platform/gtk/main_context_post.hpp"
#include "platform/spawn.hpp"
#include "platform/wayland/session_bus.hpp"

namespace qarn::platform::gtk {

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
  if (accelerated_settings_) g_object_unref(accelerated_settings_);
  if (context_) g_object_unref(context_);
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
    if (!w->build(config)) return fail("gtk_window_new failed");
    attach_view(*w, config);
    w->connect_signals();
    {
      std::lock_guard lock(list_mutex_);
      windows_.push_back(w);
    }
    load_page(*w, config.url);
    if (config.visible) {
      gtk_widget_show(w->window_);
      if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window_));
    }
    return std::shared_ptr<Window>(w);
  });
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
  auto end = std::make_shared<HandlerEnd>();
  // On the event loop's thread the handler's end cannot be waited for: it
  // is told through that loop.
  const bool can_wait = !on_main_thread();
  QARN_TRY_STATUS(sync([uri, end]() -> Status { return launch_uri_handler(uri, end); }));
  if (!can_wait) return {};
  // A browser that refuses to run has opened nothing, though it started.
  return handler_outcome(*end);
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
  post_to_default_context([alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

namespace {

// Told when the desktop goes away; the X server's handler is the process's
// one, and so is this.
std::function<void(std::string_view, bool)>& desktop_lost_hook() {
  static std::function<void(std::string_view, bool)> hook;
  return hook;
}

void say_desktop_lost(const std::string& why, bool ending_now) {
  std::fprintf(stderr, "qarn: %s\n", why.c_str());
  std::fflush(stderr);
  if (auto& hook = desktop_lost_hook()) hook(why, ending_now);
}

// In place of GDK's, which ended the process without a word in the log:
// the user and the log learn why first.
int on_x_connection_lost(Display* display) {
  const int cause = errno;
  const char* name = display ? DisplayString(display) : nullptr;
  say_desktop_lost(fmt::format("lost the connection to the X display {} ({}); ending", name ? name : "",
                               cause ? std::strerror(cause) : "the server closed it"),
                   true);
  ::_exit(1);
}

// A lost session bus (the logout, or the bus daemon ended) raises SIGTERM
// after this, so the program quits as at a logout: it says why first.
void on_session_bus_closed(GDBusConnection*, gboolean vanished, GError* error, gpointer) {
  static bool said = false;
  if (!vanished || std::exchange(said, true)) return;
  say_desktop_lost(fmt::format("the session bus closed ({}); ending",
                               error && error->message ? error->message : "the bus went away"),
                   false);
}

void watch_session_bus() {
  // Once per process (tests open hosts one after another), asked without
  // waiting: a bus that does not answer never holds the start.
  static bool watched = false;
  if (std::exchange(watched, true)) return;
  // The process's one connection, held and watched for as long as the
  // process lives.
  wayland::when_session_bus(nullptr, [](GDBusConnection* bus) {
    g_signal_connect(g_object_ref(bus), "closed", G_CALLBACK(on_session_bus_closed), nullptr);
    // Closed before the watch came: nobody closes it but the bus going.
    if (g_dbus_connection_is_closed(bus)) on_session_bus_closed(bus, TRUE, nullptr, nullptr);
  });
}

// GTK asks the session bus for its file-transfer portal, waiting on it
// without a limit, the first time a list of URI targets is made (every web
// view makes one), and keeps the answer from the moment it starts asking;
// its accessibility bridge, as GTK starts, asks the same bus for the
// accessibility bus's address, waiting half a minute; and the web engine asks
// it again as it starts its web process, as long. A bus that takes the
// connection and never answers held the event loop's thread there before
// any window showed. So GTK's question is asked first, before GTK starts,
// on a thread of its own, waited for within the bus's bound; where the bus
// has not answered by then, GTK's later lists find the question asked and
// go without the portal, which only sandboxed programs need, and GTK and
// the web engine are told there is no accessibility bus.
void ask_session_bus_questions_off_loop() {
  static bool asked = false;
  if (std::exchange(asked, true)) return;
  // The atoms are made here first: GDK's table of them is this thread's.
  GtkTargetList* text = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(text, 0);
  gtk_target_list_unref(text);
  struct Asked {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
  };
  auto state = std::make_shared<Asked>();
  try {
    std::thread([state] {
      GtkTargetList* uris = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_uri_targets(uris, 0);
      gtk_target_list_unref(uris);
      std::lock_guard lock(state->mutex);
      state->answered = true;
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  std::unique_lock lock(state->mutex);
  if (state->done.wait_for(lock, wayland::kSessionBusLimit, [&] { return state->answered; })) return;
  std::fprintf(stderr,
               "qarn: the session bus did not answer within %lld s; going on without its file-transfer portal and "
               "accessibility bus\n",
               static_cast<long long>(wayland::kSessionBusLimit.count() / 1000));
  // Set while the only other threads are the two parked in the bus's
  // connect (this question's and the connection's own), which read the
  // environment before they began to wait; a value the user set wins.
  g_setenv("AT_SPI_BUS_ADDRESS", "disabled:", FALSE);
}

}  // namespace

Result<OpenedHost> open_gtk_host(WebViewOptions options) {
  // Global hot keys, simulated copy and capture exist only on X11.
  g_setenv("GDK_BACKEND", "x11", TRUE);
  // Every view shares one web process and one script heap. A closed page
  // (each overlay's, every time it goes) is old garbage, which the engine
  // takes only in a full collection, and those it runs seldom: closed
  // pages stayed, some 10 MB a snipe. With every collection full, a closed
  // page goes at the next one. Set before the web process starts, which
  // inherits it; a value the user set wins.
  g_setenv("JSC_useGenerationalGC", "0", FALSE);
  watch_session_bus();
  ask_session_bus_questions_off_loop();
  if (!gtk_init_check(nullptr, nullptr))
    return fail("open display: no X11 display (set DISPLAY, or run under xvfb-run)");
  // After GDK's, which it replaces; the other X connections open later.
  desktop_lost_hook() = options.on_desktop_lost;
  XSetIOErrorHandler(on_x_connection_lost);
  auto host = std::make_unique<GtkWindowHost>(std::move(options));
  QARN_TRY_STATUS(host->init());
  WebProcessWatch* watch = host.get();
  return OpenedHost{std::move(host), watch};
}

int run_gtk_loop(WindowHost& base) {
  auto& host = static_cast<GtkWindowHost&>(base);
  if (!host.quitting()) gtk_main();
  // The process ends without its exit handlers; a reply still queued on the
  // session bus (the tray menu's Quit item answers the panel's call) goes
  // out first, or the panel hears that we vanished without answering.
  // A bus that stopped reading is not waited for past a moment.
  wayland::flush_session_bus(std::chrono::milliseconds(1000));
  return host.exit_code();
}

}  // namespace qarn::platform::gtk
