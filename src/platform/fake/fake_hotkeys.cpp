/*
 * Keeps hot key registrations in a list and lets a test fire them by identifier. The mutex guards
 * the tables but is released before a handler or hook runs, since it is not recursive and such a
 * callback may call back into the service. Named registrations go through the plain one and add a
 * line to a separate list of names.
 */
#include "platform/fake/fake_hotkeys.hpp"

#include <algorithm>

namespace qarn::platform::fake {

Status FakeHotkeyService::register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                          HotkeyHandler handler) {
  std::lock_guard lock(mutex_);
  // A refusal comes before the duplicate check and is not used up, so its text is returned each
  // time.
  if (auto it = refusals_.find(id); it != refusals_.end()) return fail(it->second);
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; })) {
    return fail("hot key already registered");
  }
  entries_.push_back({modifiers, key, id, std::move(handler)});
  return {};
}

Status FakeHotkeyService::unregister_all_hotkeys() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and run outside it, so the hook may block or call this service while
    // other threads still get in. Entries are still registered while it runs.
    hook = on_unregister_all_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  ++unregister_calls_;
  // A scripted failure is used up and leaves every entry in place; the call has been counted by
  // then.
  if (unregister_failure_) {
    auto e = std::move(*unregister_failure_);
    unregister_failure_.reset();
    return fail(std::move(e));
  }
  entries_.clear();
  return {};
}

std::vector<std::uint32_t> FakeHotkeyService::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& e : entries_) ids.push_back(e.id);
  return ids;
}

void FakeHotkeyService::refuse(std::uint32_t id, std::string text) {
  std::lock_guard lock(mutex_);
  refusals_[id] = std::move(text);
}

void FakeHotkeyService::fail_next_unregister_all(std::string text) {
  std::lock_guard lock(mutex_);
  unregister_failure_ = std::move(text);
}

bool FakeHotkeyService::fire(std::uint32_t id, HotkeyState state) {
  HotkeyEvent ev;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    ev = {it->modifiers, it->key, it->id, state};
  }
  // The lock must be free here, because fire_event takes it again. It also looks the entry up
  // again, so a registration removed in between gives false.
  return fire_event(id, ev);
}

bool FakeHotkeyService::fire_event(std::uint32_t registered_id, const HotkeyEvent& event) {
  HotkeyHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == registered_id; });
    if (it == entries_.end()) return false;
    // A copy, so that the handler stays alive even if the registration is removed while it runs.
    handler = it->handler;
  }
  // Outside the lock, as a real service calls its handlers.
  handler(event);
  return true;
}

int FakeHotkeyService::unregister_all_calls() const {
  std::lock_guard lock(mutex_);
  return unregister_calls_;
}

Status FakeHotkeyService::register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                                HotkeyHandler handler, std::string_view name,
                                                std::string_view description) {
  auto s = register_hotkey(modifiers, key, id, std::move(handler));
  // Locked only after register_hotkey has returned, as that takes the same mutex. A refused
  // registration leaves no name.
  std::lock_guard lock(mutex_);
  if (s) names_.push_back(std::string(name) + ": " + std::string(description));
  return s;
}

std::vector<std::string> FakeHotkeyService::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::optional<std::string> FakeHotkeyService::reach_limit() const {
  std::lock_guard lock(mutex_);
  return reach_limit_;
}

void FakeHotkeyService::set_reach_limit(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  reach_limit_ = std::move(why);
}

void FakeHotkeyService::on_unregister_all(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_unregister_all_ = std::move(hook);
}

}  // namespace qarn::platform::fake
