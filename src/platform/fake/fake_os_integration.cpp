/*
 * Keeps autostart and URL-scheme state in plain members behind one mutex, so that code which
 * registers with the desktop can run without touching it. Enabling, disabling and the enabled
 * query test availability first and then work on one flag; the counters, the legacy names and the
 * plain readers work whatever the availability.
 */
#include "platform/fake/fake_os_integration.hpp"

namespace qarn::platform::fake {

namespace {
constexpr std::string_view kUnavailable = "autostart: the desktop has no place for it";
}

bool FakeOsIntegration::autostart_available() {
  std::lock_guard lock(mutex_);
  return available_;
}

Status FakeOsIntegration::autostart_enable() {
  std::lock_guard lock(mutex_);
  ++enable_calls_;
  // The call is already counted, so refused ones show in enable_calls too. Unavailability wins
  // over an injected failure, and either one leaves enabled_ as it was.
  if (!available_) return fail(std::string(kUnavailable));
  if (enable_failure_) return fail(*enable_failure_);
  enabled_ = true;
  return {};
}

Status FakeOsIntegration::autostart_disable() {
  std::lock_guard lock(mutex_);
  if (!available_) return fail(std::string(kUnavailable));
  enabled_ = false;
  return {};
}

Result<bool> FakeOsIntegration::autostart_is_enabled() {
  std::lock_guard lock(mutex_);
  if (!available_) return fail(std::string(kUnavailable));
  return enabled_;
}

Status FakeOsIntegration::register_url_scheme() {
  std::lock_guard lock(mutex_);
  ++registrations_;
  return {};
}

bool FakeOsIntegration::legacy_autostart_present(std::string_view name) {
  std::lock_guard lock(mutex_);
  return legacy_.contains(name);
}

void FakeOsIntegration::remove_legacy_entries(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Found through the set's transparent comparison, without building a string, then erased by
  // iterator; a name that is not there changes nothing.
  if (auto it = legacy_.find(name); it != legacy_.end()) legacy_.erase(it);
}

void FakeOsIntegration::set_autostart_unavailable() {
  std::lock_guard lock(mutex_);
  available_ = false;
}

void FakeOsIntegration::fail_enable(std::string text) {
  std::lock_guard lock(mutex_);
  enable_failure_ = std::move(text);
}

void FakeOsIntegration::add_legacy_entries(std::string name) {
  std::lock_guard lock(mutex_);
  legacy_.insert(std::move(name));
}

bool FakeOsIntegration::autostart_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

int FakeOsIntegration::enable_calls() const {
  std::lock_guard lock(mutex_);
  return enable_calls_;
}

int FakeOsIntegration::scheme_registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

}  // namespace qarn::platform::fake
