#pragma once
// Windows without a display, for tests and the command harness: every call
// is recorded, failures can be injected, events are kept in order.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_process.hpp"
#include "platform/window.hpp"

namespace qarn::platform::fake {

class FakeWindowHost;

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label, bool visible = false) : label_(std::move(label)), visible_(visible) {}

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
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::string> title() override;

  // Test controls.
  void set_visible(bool v);
  void set_focused(bool v);
  void set_scale(double s);
  // The next call of this operation (e.g. "hide") fails with text.
  void fail_next(std::string op, std::string text);
  std::vector<std::string> calls() const;
  void clear_calls();
  bool minimized() const;
  bool always_on_top() const;
  PhysicalSize size() const;
  PhysicalPosition position() const;
  // The configuration it was created from (empty for add_window).
  const WindowConfig& config() const { return config_; }

 private:
  friend class FakeWindowHost;
  Status record(const std::string& op);

  std::string label_;
  mutable std::mutex mutex_;
  bool visible_;
  bool focused_ = false;
  bool minimized_ = false;
  bool always_on_top_ = false;
  double scale_ = 1.0;
  PhysicalSize size_{800, 600};
  PhysicalPosition position_{0, 0};
  WindowConfig config_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::function<void()> on_destroy_;
};

struct RecordedEvent {
  std::string name;
  std::string payload_json;
  std::string target;  // empty: every window; otherwise the one label
};

class FakeWindowHost : public WindowHost, public WebProcessWatch {
 public:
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
  // Runs fn at once, or hands it to the post hook.
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  std::shared_ptr<FakeWindow> add_window(std::string label, bool visible = false);
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  void remove_window(std::string_view label);
  // Events in the order they were delivered; take_events empties the list.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> take_events();
  // Hands an event of the window with this label to the installed handler,
  // as the desktop would; a destroyed window is removed first. Returns
  // whether the handler prevented a close.
  bool fire(std::string_view label, WindowEvent::Kind kind);
  // The next create_window fails with text.
  void fail_next_create(std::string text);
  std::vector<WindowConfig> created() const;
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<std::string> opened_uris() const;
  std::vector<std::string> app_requests() const;  // "exit 0", "restart", "relaunch PATH"
  // Hooks for a test that plays a part of the desktop itself: posted work
  // goes to on_post instead of running at once (an event loop of the
  // test's); a restart, once recorded, answers what on_restart answers (a
  // real relaunch); every caller is on the event loop's thread, or none.
  // Set before the application uses the host.
  void on_post(std::function<void(std::function<void()>)> hook);
  void on_restart(std::function<Status(const RestartHandOff&)> hook);
  void set_on_main_thread(bool on);

  Status watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) override;
  Status reload_web_view(const std::shared_ptr<Window>& window) override;
  Status watch_user_input(const std::shared_ptr<Window>& window, std::function<void()> on_input) override;
  // The user presses a key or a button in the window with this label (its
  // input watches hear it); false when no watch is on it.
  bool give_input(std::string_view label);
  // The web process of the window with this label fails; false when no
  // watch is on it.
  bool fail_web_process(std::string_view label, WebProcessFailure failure);
  int watches(std::string_view label) const;
  std::vector<std::string> reloads() const;  // labels, in order
  void probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) override;
  // How the page of a label answers a probe: yes (at first), no, or never.
  void set_view_answer(std::string label, std::optional<bool> answer);
  int probes(std::string_view label) const;
  bool web_process_responsive(const std::shared_ptr<Window>& window) override;
  // All views share one web process, as on the desktop: every watched label
  // hears TerminatedByApi, and each is responsive again.
  Status terminate_web_process(const std::shared_ptr<Window>& window) override;
  // The web process of a label stops answering (its watches hear
  // Unresponsive, as the engine tells it; probes wait) or answers again
  // (the waiting probes answer).
  void set_web_process_responsive(std::string_view label, bool responsive);
  int terminations() const;
  bool page_gone(const std::shared_ptr<Window>& window) override;
  void show_page_notice(const std::shared_ptr<Window>& window, const std::string& text, const std::string& button,
                        std::function<void()> on_button) override;
  void clear_page_notice(const std::shared_ptr<Window>& window) override;
  // The notice in place of the label's page: "text [button]", empty when none.
  std::string page_notice(std::string_view label) const;
  // Presses the notice's button; false when no notice is shown.
  bool press_page_notice(std::string_view label);

 private:
  struct PageNotice {
    std::string text, button;
    std::function<void()> on_button;
  };
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<RecordedEvent> events_;
  WindowEventHandler handler_;
  std::function<void(std::function<void()>)> on_post_;
  std::function<Status(const RestartHandOff&)> on_restart_;
  std::atomic<bool> on_main_thread_{true};
  std::string create_failure_;
  std::vector<WindowConfig> created_;
  std::vector<Monitor> monitors_{{"fake-0", {0, 0}, {1920, 1080}, 1.0, true}};
  std::vector<std::string> uris_;
  std::vector<std::string> app_requests_;
  std::vector<std::pair<std::string, WebProcessHandler>> watches_;
  std::vector<std::pair<std::string, std::function<void()>>> input_watches_;
  std::vector<std::string> reloads_;
  std::map<std::string, std::optional<bool>, std::less<>> view_answers_;
  std::map<std::string, int, std::less<>> probes_;
  std::set<std::string, std::less<>> unresponsive_;
  std::vector<std::pair<std::string, std::function<void(bool)>>> silent_probes_;
  int terminations_ = 0;
  std::set<std::string, std::less<>> pages_gone_;
  std::map<std::string, PageNotice, std::less<>> notices_;
};

}  // namespace qarn::platform::fake
