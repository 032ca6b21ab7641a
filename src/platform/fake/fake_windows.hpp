#pragma once
// Windows without a display, for tests and the command harness: every call
// is recorded, failures can be injected, events are kept in order.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.hpp"

namespace qarn::platform::fake {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label, bool visible = false) : label_(std::move(label)), visible_(visible) {}

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;

  // Test controls.
  void set_visible(bool v);
  void set_focused(bool v);
  // The next call of this operation (e.g. "hide") fails with text.
  void fail_next(std::string op, std::string text);
  std::vector<std::string> calls() const;

 protected:
  Status record(const std::string& op);

  std::string label_;
  mutable std::mutex mutex_;
  bool visible_;
  bool focused_ = false;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
};

struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

class FakeWindowHost : public WindowHost {
 public:
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Status deliver_event(std::string_view name, const std::string& payload_json) override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return true; }

  std::shared_ptr<FakeWindow> add_window(std::string label, bool visible = false);
  void remove_window(std::string_view label);
  // Events in the order they were delivered; take_events empties the list.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> take_events();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<RecordedEvent> events_;
};

}  // namespace qarn::platform::fake
