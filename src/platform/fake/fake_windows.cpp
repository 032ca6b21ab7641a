/*
 * Plays windows, their host and the web process behind them in memory. A window logs each
 * operation as text, lets an injected failure answer it, and otherwise changes its own fields. The
 * host keeps the window list, the handlers and the logs of what was asked of it; per-window state
 * is keyed by label, not by pointer. Window and host each have their own mutex, and handlers and
 * hooks are copied or moved out under it and called after it is released, because they may well
 * call back into either object.
 */
#include "platform/fake/fake_windows.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qarn::platform::fake {

// The caller must hold mutex_. The operation is logged before the failure lookup, so failed calls
// show in calls() too. A failure matches the whole text and is used up by one call: "set_size
// 800x600" fails that size and no other.
Status FakeWindow::record(const std::string& op) {
  calls_.push_back(op);
  auto it = failures_.find(op);
  if (it != failures_.end()) {
    std::string text = std::move(it->second);
    failures_.erase(it);
    return fail(std::move(text));
  }
  return {};
}

Result<bool> FakeWindow::is_visible() {
  std::lock_guard lock(mutex_);
  // Queries are logged and can be made to fail just like changes. Throughout this class the record
  // step comes first, so that an injected failure leaves the state untouched.
  QARN_TRY_STATUS(record("is_visible"));
  return visible_;
}

Result<bool> FakeWindow::is_focused() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("is_focused"));
  return focused_;
}

Status FakeWindow::show() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("show"));
  visible_ = true;
  return {};
}

Status FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("hide"));
  visible_ = false;
  // A hidden window cannot keep the focus; show does not give it back, so set_focus is needed
  // again.
  focused_ = false;
  return {};
}

Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("set_focus"));
  focused_ = true;
  return {};
}

Status FakeWindow::minimize() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("minimize"));
  minimized_ = true;
  // Focus goes, but visible_ stays: a minimized window still answers is_visible with what it had.
  focused_ = false;
  return {};
}

Status FakeWindow::destroy() {
  std::function<void()> gone;
  {
    std::lock_guard lock(mutex_);
    QARN_TRY_STATUS(record("destroy"));
    // Moved out so that the host is told once: a second destroy is logged and succeeds, but calls
    // nothing. An injected failure returns above this, leaving the callback in place for a later
    // try. It is reset by hand because a moved-from std::function has no specified content.
    gone = std::move(on_destroy_);
    on_destroy_ = nullptr;
  }
  // Runs without the window's lock, since the callback leads to the host's event handler, which
  // may query this very window.
  if (gone) gone();
  return {};
}

Status FakeWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  return record("start_dragging");
}

Status FakeWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  // The value is part of the logged text, so a failure has to be set for the "true" or the "false"
  // form.
  QARN_TRY_STATUS(record(on ? "set_always_on_top true" : "set_always_on_top false"));
  always_on_top_ = on;
  return {};
}

Result<bool> FakeWindow::is_always_on_top() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("is_always_on_top"));
  return always_on_top_;
}

Status FakeWindow::set_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("set_size " + std::to_string(size.width) + "x" + std::to_string(size.height)));
  size_ = size;
  return {};
}

Status FakeWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("set_position " + std::to_string(position.x) + "," + std::to_string(position.y)));
  position_ = position;
  return {};
}

Result<PhysicalSize> FakeWindow::inner_size() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("inner_size"));
  return size_;
}

Result<PhysicalSize> FakeWindow::outer_size() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("outer_size"));
  // The same value as inner_size, as this window has no frame; the two positions agree likewise.
  return size_;
}

Result<PhysicalPosition> FakeWindow::inner_position() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("inner_position"));
  return position_;
}

Result<PhysicalPosition> FakeWindow::outer_position() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("outer_position"));
  return position_;
}

Result<double> FakeWindow::scale_factor() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("scale_factor"));
  return scale_;
}

Result<std::string> FakeWindow::title() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("title"));
  return config_.title;
}

void FakeWindow::set_visible(bool v) {
  std::lock_guard lock(mutex_);
  // Set directly, without record, so a test can arrange state without adding to calls() or using
  // up a failure.
  visible_ = v;
}

void FakeWindow::set_focused(bool v) {
  std::lock_guard lock(mutex_);
  focused_ = v;
}

void FakeWindow::set_scale(double s) {
  std::lock_guard lock(mutex_);
  scale_ = s;
}

void FakeWindow::fail_next(std::string op, std::string text) {
  std::lock_guard lock(mutex_);
  // One pending failure per operation: setting another before the first is used replaces its text.
  failures_[std::move(op)] = std::move(text);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

bool FakeWindow::always_on_top() const {
  std::lock_guard lock(mutex_);
  return always_on_top_;
}

PhysicalSize FakeWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

PhysicalPosition FakeWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// ---- host -------------------------------------------------------------------

std::shared_ptr<Window> FakeWindowHost::get_window(std::string_view label) { return fake_window(label); }

// Searches in the order the windows were added, so with a repeated label the oldest one is found;
// null when there is none.
std::shared_ptr<FakeWindow> FakeWindowHost::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> FakeWindowHost::windows() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<std::shared_ptr<Window>> FakeWindowHost::create_window(const WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    // exchange empties the text, so one creation fails and the next goes through. The failed
    // configuration is not listed in created().
    if (!create_failure_.empty()) return fail(std::exchange(create_failure_, {}));
    created_.push_back(config);
  }
  // add_window takes the host's lock itself, which is why the block above has to end first.
  auto w = add_window(config.label, config.visible);
  std::lock_guard lock(w->mutex_);
  w->config_ = config;
  w->always_on_top_ = config.always_on_top;
  // Rounds to the nearest whole pixel, halves away from zero: 800.5 becomes 801. The scale factor
  // plays no part.
  auto to_px = [](double v) { return static_cast<std::uint32_t>(std::lround(v)); };
  w->size_ = {to_px(config.width), to_px(config.height)};
  return std::shared_ptr<Window>(w);
}

Status FakeWindowHost::deliver_event(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  // The last field is the target label; it stays empty for an event meant for every window.
  events_.push_back({std::string(name), payload_json, {}});
  return {};
}

Status FakeWindowHost::deliver_event_to(std::string_view label, std::string_view name,
                                        const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload_json, std::string(label)});
  return {};
}

void FakeWindowHost::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Monitor> FakeWindowHost::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Status FakeWindowHost::open_external_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  uris_.push_back(uri);
  return {};
}

void FakeWindowHost::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // Only noted, as "exit 0" for code 0; the running program goes on.
  app_requests_.push_back("exit " + std::to_string(code));
}

Status FakeWindowHost::restart(const RestartHandOff& hand_off) {
  std::function<Status(const RestartHandOff&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Logged before the hook runs, so the request is seen even when the hook fails. Without a
    // program the entry is plain "restart", otherwise "relaunch " and the path.
    app_requests_.push_back(hand_off.program.empty() ? std::string("restart")
                                                     : "relaunch " + hand_off.program.string());
    hook = on_restart_;
  }
  return hook ? hook(hand_off) : Status{};
}

void FakeWindowHost::post_to_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_post_;
  }
  // The hook takes over the work and decides when, or whether, it runs. Without one it runs here,
  // on the calling thread, before this returns.
  if (hook) return hook(std::move(fn));
  fn();
}

// Answers the flag set by set_on_main_thread; the calling thread's identity is not looked at.
bool FakeWindowHost::on_main_thread() const { return on_main_thread_.load(); }

void FakeWindowHost::on_post(std::function<void(std::function<void()>)> hook) {
  std::lock_guard lock(mutex_);
  on_post_ = std::move(hook);
}

void FakeWindowHost::on_restart(std::function<Status(const RestartHandOff&)> hook) {
  std::lock_guard lock(mutex_);
  on_restart_ = std::move(hook);
}

void FakeWindowHost::set_on_main_thread(bool on) { on_main_thread_.store(on); }

std::shared_ptr<FakeWindow> FakeWindowHost::add_window(std::string label, bool visible) {
  auto w = std::make_shared<FakeWindow>(label, visible);
  // The callback is stored in the window itself, so a shared pointer in it would keep the window
  // alive for good. The host is captured as a plain pointer and must outlive any destroy of its
  // windows.
  std::weak_ptr<FakeWindow> weak = w;
  w->on_destroy_ = [this, weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(mutex_);
      // Removed before the handler hears of it, so a lookup by label from within the Destroyed
      // handler no longer finds this window.
      std::erase(windows_, self);
      // A view's watch ends with the view.
      std::erase_if(watches_, [&](const auto& entry) { return entry.first == self->label(); });
      std::erase_if(input_watches_, [&](const auto& entry) { return entry.first == self->label(); });
    }
    WindowEventHandler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    WindowEvent ev{WindowEvent::Kind::Destroyed};
    if (h) h(self, ev);
  };
  std::lock_guard lock(mutex_);
  windows_.push_back(w);
  return w;
}

// Drops the window and its watches without any event, unlike destroy. The object lives on for
// whoever still holds it.
void FakeWindowHost::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  std::erase_if(watches_, [&](const auto& w) { return w.first == label; });
  std::erase_if(input_watches_, [&](const auto& w) { return w.first == label; });
}

// Sends a window event as the desktop would. Destroyed takes the window off the list before the
// handler runs, CloseRequested only afterwards and only if the handler did not set prevent_close.
// The answer is that flag, so false also stands for an unknown label.
bool FakeWindowHost::fire(std::string_view label, WindowEvent::Kind kind) {
  auto w = fake_window(label);
  if (!w) return false;
  if (kind == WindowEvent::Kind::Destroyed) {
    std::lock_guard lock(mutex_);
    std::erase(windows_, w);
  }
  WindowEventHandler h;
  {
    std::lock_guard lock(mutex_);
    h = handler_;
  }
  WindowEvent ev{kind};
  if (h) h(w, ev);
  if (kind == WindowEvent::Kind::CloseRequested && !ev.prevent_close) {
    std::lock_guard lock(mutex_);
    std::erase(windows_, w);
  }
  return ev.prevent_close;
}

void FakeWindowHost::fail_next_create(std::string text) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(text);
}

std::vector<WindowConfig> FakeWindowHost::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void FakeWindowHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<std::string> FakeWindowHost::opened_uris() const {
  std::lock_guard lock(mutex_);
  return uris_;
}

std::vector<std::string> FakeWindowHost::app_requests() const {
  std::lock_guard lock(mutex_);
  return app_requests_;
}

std::vector<RecordedEvent> FakeWindowHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> FakeWindowHost::take_events() {
  std::lock_guard lock(mutex_);
  // Hands over the log and leaves it empty, so the next call gives only what came after this one.
  return std::exchange(events_, {});
}

Status FakeWindowHost::watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) {
  std::lock_guard lock(mutex_);
  if (!window) return fail("no window");
  // Watches add up: a second one for the same window does not replace the first, and both are
  // called.
  watches_.emplace_back(window->label(), std::move(on_failure));
  return {};
}

Status FakeWindowHost::reload_web_view(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  reloads_.push_back(window->label());
  // A reload brings the page back, so both the gone mark and any notice shown in its place are
  // dropped.
  if (auto it = pages_gone_.find(window->label()); it != pages_gone_.end()) pages_gone_.erase(it);
  if (auto it = notices_.find(window->label()); it != notices_.end()) notices_.erase(it);
  return {};
}

Status FakeWindowHost::watch_user_input(const std::shared_ptr<Window>& window, std::function<void()> on_input) {
  std::lock_guard lock(mutex_);
  if (!window) return fail("no window");
  input_watches_.emplace_back(window->label(), std::move(on_input));
  return {};
}

bool FakeWindowHost::give_input(std::string_view label) {
  std::vector<std::function<void()>> hit;
  {
    std::lock_guard lock(mutex_);
    for (auto& [l, fn] : input_watches_)
      if (l == label) hit.push_back(fn);
  }
  for (auto& fn : hit) fn();
  return !hit.empty();
}

bool FakeWindowHost::page_gone(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  return window && pages_gone_.contains(window->label());
}

void FakeWindowHost::show_page_notice(const std::shared_ptr<Window>& window, const std::string& text,
                                      const std::string& button, std::function<void()> on_button) {
  std::lock_guard lock(mutex_);
  // One notice per label; a newer one replaces the text, the button and its action.
  if (window) notices_[window->label()] = {text, button, std::move(on_button)};
}

void FakeWindowHost::clear_page_notice(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  if (!window) return;
  if (auto it = notices_.find(window->label()); it != notices_.end()) notices_.erase(it);
}

std::string FakeWindowHost::page_notice(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = notices_.find(label);
  // Text and button in one string, such as "Page stopped [Reload]"; empty when no notice is shown.
  return it == notices_.end() ? std::string() : it->second.text + " [" + it->second.button + "]";
}

bool FakeWindowHost::press_page_notice(std::string_view label) {
  std::function<void()> press;
  {
    std::lock_guard lock(mutex_);
    auto it = notices_.find(label);
    if (it == notices_.end()) return false;
    // Pressing leaves the notice up; it goes when the action, or someone else, clears it or
    // reloads the view.
    press = it->second.on_button;
  }
  if (press) press();
  return true;
}

bool FakeWindowHost::fail_web_process(std::string_view label, WebProcessFailure failure) {
  std::vector<WebProcessHandler> hit;
  {
    std::lock_guard lock(mutex_);
    for (auto& [l, fn] : watches_)
      if (l == label) hit.push_back(fn);
    // An unresponsive process still has its page; any other failure loses it. The mark is set
    // before the handlers run, so page_gone is already true for them and a reload from a handler
    // can clear it. It is set even if nobody watches.
    if (failure != WebProcessFailure::Unresponsive) pages_gone_.emplace(label);
  }
  for (auto& fn : hit) fn(failure);
  return !hit.empty();
}

int FakeWindowHost::watches(std::string_view label) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& w : watches_) n += w.first == label;
  return n;
}

std::vector<std::string> FakeWindowHost::reloads() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}

void FakeWindowHost::probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) {
  // Views answer true unless told otherwise. A stored nullopt means no answer at all: done is
  // dropped uncalled.
  std::optional<bool> answer = true;
  {
    std::lock_guard lock(mutex_);
    const std::string& label = window->label();
    ++probes_[label];
    if (auto it = view_answers_.find(label); it != view_answers_.end()) answer = it->second;
    // A silent process answers once it runs again.
    if (unresponsive_.contains(label)) {
      // Parked instead of answered, and already counted in probes_. It later gets true when the
      // process responds again or false when it is terminated; a value from set_view_answer is not
      // used for it.
      silent_probes_.emplace_back(label, std::move(done));
      return;
    }
  }
  if (answer) done(*answer);
}

void FakeWindowHost::set_view_answer(std::string label, std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  view_answers_[std::move(label)] = answer;
}

int FakeWindowHost::probes(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = probes_.find(label);
  return it == probes_.end() ? 0 : it->second;
}

bool FakeWindowHost::web_process_responsive(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  // No window counts as responsive.
  return !window || !unresponsive_.contains(window->label());
}

// Treats all windows as sharing one process: whichever window is given, silence ends for every
// label, all parked probes fail and all watched labels are told.
Status FakeWindowHost::terminate_web_process(const std::shared_ptr<Window>& window) {
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, std::function<void(bool)>>> gone;
  {
    std::lock_guard lock(mutex_);
    if (!window) return fail("terminate: no window");
    ++terminations_;
    unresponsive_.clear();
    gone = std::exchange(silent_probes_, {});
    // Each label is taken once, because fail_web_process already calls every watch of a label: two
    // watches on "main" get two calls, where a repeated label would make four. The names are
    // copied since that method takes the lock itself and handlers may change watches_.
    for (auto& [label, fn] : watches_)
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  // The scripts still waiting fail with the process.
  for (auto& [label, done] : gone) done(false);
  for (const auto& label : labels) fail_web_process(label, WebProcessFailure::TerminatedByApi);
  return {};
}

void FakeWindowHost::set_web_process_responsive(std::string_view label, bool responsive) {
  if (responsive) {
    std::vector<std::function<void(bool)>> answers;
    {
      std::lock_guard lock(mutex_);
      if (auto it = unresponsive_.find(label); it != unresponsive_.end()) unresponsive_.erase(it);
      // Takes out the parked probes of this label and keeps the others in order; erase returns the
      // next entry, so the iterator moves on only when nothing is removed.
      for (auto it = silent_probes_.begin(); it != silent_probes_.end();) {
        if (it->first != label) {
          ++it;
          continue;
        }
        answers.push_back(std::move(it->second));
        it = silent_probes_.erase(it);
      }
    }
    for (auto& done : answers) done(true);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Marked first, so that a watcher asking web_process_responsive from its handler gets false.
    // Going back to responsive calls no watcher, only the parked probes.
    unresponsive_.emplace(label);
  }
  fail_web_process(label, WebProcessFailure::Unresponsive);
}

int FakeWindowHost::terminations() const {
  std::lock_guard lock(mutex_);
  return terminations_;
}

}  // namespace qarn::platform::fake
