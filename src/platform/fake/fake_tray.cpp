/*
 * Records the description and handlers a tray is built with, then plays the user by calling those
 * handlers with picked items or icon events. A build must have succeeded before pick or icon_event
 * reach anything. Handlers are copied under the lock and called after it is released, so they may
 * use the tray again.
 */
#include "platform/fake/fake_tray.hpp"

namespace qarn::platform::fake {

Status FakeTrayService::build_tray(const TrayDescription& description, TrayHandlers handlers) {
  std::lock_guard lock(mutex_);
  ++builds_;
  if (failure_) {
    // Fails one build only; an earlier tray and its handlers stay in place.
    std::string text = std::move(*failure_);
    failure_.reset();
    return fail(std::move(text));
  }
  built_ = description;
  handlers_ = std::move(handlers);
  return {};
}

TrayHost FakeTrayService::tray_host() { return TrayHost::StatusNotifier; }

void FakeTrayService::fail_next_build(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::optional<TrayDescription> FakeTrayService::built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

int FakeTrayService::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

bool FakeTrayService::pick(const std::string& item_id) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mutex_);
    if (!built_) return false;
    fn = handlers_.on_menu;
  }
  if (fn) fn(item_id);
  return true;
}

bool FakeTrayService::icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> fn;
  {
    std::lock_guard lock(mutex_);
    if (!built_) return false;
    fn = handlers_.on_icon;
  }
  if (fn) fn(event);
  return true;
}

}  // namespace qarn::platform::fake
