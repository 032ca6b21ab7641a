/*
 * Records simulated key events as text steps and tracks which keys are held, so a test can check
 * both the order and the state. A hook sees each successful key event with the keys held after it.
 */
#include "platform/fake/fake_keys.hpp"

#include <fmt/format.h>

#include <optional>

namespace qarn::platform::fake {

Status FakeKeySimulator::simulate_key(std::uint16_t vk, KeyDirection d) {
  std::function<void(std::uint16_t, KeyDirection, const std::set<std::uint16_t>&)> hook;
  std::set<std::uint16_t> held;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    const char* word = d == KeyDirection::Press ? "press" : d == KeyDirection::Release ? "release" : "click";
    // The width of four includes the prefix, so a press of key 13 reads "press 0x0d".
    steps_.push_back(fmt::format("{} {:#04x}", word, vk));
    // A failing key is logged but leaves the held set alone and skips the hook. A click changes
    // nothing in the set either, as it ends released.
    if (auto it = failures_.find(vk); it != failures_.end()) {
      failure = it->second;
    } else if (d == KeyDirection::Press) {
      held_.insert(vk);
    } else if (d == KeyDirection::Release) {
      held_.erase(vk);
    }
    // Hook and held set are copied so that the hook runs without the lock and may call the
    // simulator itself.
    hook = hook_;
    held = held_;
  }
  if (failure) return fail(*failure);
  if (hook) hook(vk, d, held);
  return {};
}

void FakeKeySimulator::release_held_keys() {
  std::lock_guard lock(mutex_);
  steps_.push_back("release-held");
  held_.clear();
}

bool FakeKeySimulator::wait_keys_released(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  steps_.push_back("wait-released");
  return true;
}

std::vector<std::string> FakeKeySimulator::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

void FakeKeySimulator::on_step(
    std::function<void(std::uint16_t vk, KeyDirection d, const std::set<std::uint16_t>& held)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeKeySimulator::fail_key(std::uint16_t vk, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[vk] = std::move(text);
}

}  // namespace qarn::platform::fake
