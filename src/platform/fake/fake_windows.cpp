#include "platform/fake/fake_windows.hpp"

#include <algorithm>

namespace qarn::platform::fake {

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
  focused_ = false;
  return {};
}

Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  QARN_TRY_STATUS(record("set_focus"));
  focused_ = true;
  return {};
}

void FakeWindow::set_visible(bool v) {
  std::lock_guard lock(mutex_);
  visible_ = v;
}

void FakeWindow::set_focused(bool v) {
  std::lock_guard lock(mutex_);
  focused_ = v;
}

void FakeWindow::fail_next(std::string op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[std::move(op)] = std::move(text);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<Window> FakeWindowHost::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> FakeWindowHost::windows() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Status FakeWindowHost::deliver_event(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload_json});
  return {};
}

void FakeWindowHost::post_to_main(std::function<void()> fn) { fn(); }

std::shared_ptr<FakeWindow> FakeWindowHost::add_window(std::string label, bool visible) {
  auto w = std::make_shared<FakeWindow>(std::move(label), visible);
  std::lock_guard lock(mutex_);
  windows_.push_back(w);
  return w;
}

void FakeWindowHost::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::vector<RecordedEvent> FakeWindowHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> FakeWindowHost::take_events() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

}  // namespace qarn::platform::fake
