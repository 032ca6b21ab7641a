#pragma once
// Inside the desktop backend: the host and its windows as the host, the
// window, the web view and the test hooks share them. Only the files of
// platform/gtk include this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/web_process.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace qarn::platform::gtk {

class GtkWin;

// One event's arguments for the pages, {"name": …, "payload": …}, serialised
// once for every window it goes to.
std::shared_ptr<GBytes> event_arguments(const std::string& name, const std::string& payload);

class GtkWindowHost : public WindowHost, public WebProcessWatch {
 public:
  explicit GtkWindowHost(WebViewOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}
  ~GtkWindowHost() override;

  // The shared web context and the views' settings (gtk_webview.cpp).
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
  Status watch_user_input(const std::shared_ptr<Window>& window, std::function<void()> on_input) override;
  void probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) override;
  void probe_drawn(const std::shared_ptr<Window>& window, std::function<void(bool)> done) override;
  bool web_process_responsive(const std::shared_ptr<Window>& window) override;
  Status terminate_web_process(const std::shared_ptr<Window>& window) override;
  Status reload_web_view(const std::shared_ptr<Window>& window) override;
  bool page_gone(const std::shared_ptr<Window>& window) override;
  void show_page_notice(const std::shared_ptr<Window>& window, const std::string& text, const std::string& button,
                        std::function<void()> on_button) override;
  void clear_page_notice(const std::shared_ptr<Window>& window) override;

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

  // The web view side (gtk_webview.cpp): the view of a new window with its
  // user script and message handler, then the load of its page.
  void attach_view(GtkWin& w, const WindowConfig& config);
  void load_page(GtkWin& w, std::string url);
  void deliver_to(GtkWin& w, const std::shared_ptr<GBytes>& event);
  void handle_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);
  void evaluate(const std::string& label, const std::string& script, std::function<void(bool, std::string)> done);

  int exit_code() const { return exit_code_; }
  bool quitting() const { return quitting_; }

 private:
  WebViewOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitSettings* accelerated_settings_ = nullptr;  // transparent views under a compositor
  std::vector<std::shared_ptr<GtkWin>> windows_;    // event-loop thread only
  mutable std::mutex list_mutex_;                   // guards windows_ for lookups from workers
  WindowEventHandler handler_;
  int exit_code_ = 0;
  bool quitting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One window and its view; the operations run on the event-loop thread
// (gtk_window.cpp).
class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkWindowHost* host, std::string label) : host_(host), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status destroy() override;
  Status start_dragging() override;
  Status set_always_on_top(bool on) override;
  Result<bool> is_always_on_top() override;
  Status set_size(PhysicalSize size) override;
  Status set_position(PhysicalPosition pos) override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override { return position(false); }
  Result<PhysicalPosition> outer_position() override { return position(true); }
  Result<double> scale_factor() override;
  Result<std::string> title() override;
  Status set_backdrop(std::shared_ptr<const CapturedImage> picture) override;
  ~GtkWin() override;

  Result<PhysicalPosition> position(bool outer);
  // An overlay's pointer input from its mapping until its page has drawn
  // its view: held, then handed to the page in order (gtk_window.cpp).
  void hold_input_until_drawn();
  void release_held_input();

  // Makes the toplevel from the configuration; false when GTK cannot.
  bool build(const WindowConfig& config);
  // The toplevel's signals, once its view is in place.
  void connect_signals();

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
  void adopt_view();

  GtkWindowHost* host_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* offscreen_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool always_on_top_ = false;
  bool resizable_ = true;
  bool fullscreen_ = false;
  // The view's web process ended and no page of a new one came yet: the
  // view takes keys and never answers them.
  std::atomic<bool> page_gone_{false};
  // Where a full-screen window was told to go (logical pixels): the core's
  // display, which need not be one of GDK's monitors (a monitor without an
  // output of its own is not).
  std::optional<GdkRectangle> cover_;
  int last_w_ = -1, last_h_ = -1, last_x_ = INT_MIN, last_y_ = INT_MIN;
  // Hear the view's web process fail; event-loop thread only.
  std::vector<WebProcessHandler> process_handlers_;
  // Hear the user's keys and button presses in the window; event-loop
  // thread only.
  std::vector<std::function<void()>> input_handlers_;
  // Painted over the view until its page has drawn (set_backdrop);
  // event-loop thread only.
  cairo_surface_t* backdrop_ = nullptr;
  // The pointer events that came before the page could take them, while
  // holding_input_; the page is asked every kDrawnPollMs whether it drew.
  bool holding_input_ = false;
  bool replaying_ = false;
  bool asking_ = false;
  bool input_connected_ = false;
  int drawn_seen_ = 0;
  guint drawn_poll_ = 0;
  std::vector<GdkEvent*> held_;
  // The notice shown in place of the view (which is out of the window and
  // held by a reference of ours meanwhile), and what its button does.
  GtkWidget* notice_ = nullptr;
  GtkWidget* notice_text_ = nullptr;
  GtkWidget* notice_button_ = nullptr;
  std::function<void()> notice_action_;
};

// The window a signal was connected for.
inline GtkWin* win(gpointer data) { return static_cast<GtkWin*>(data); }

}  // namespace qarn::platform::gtk
