#pragma once
// Simulated keys without a desktop, for tests: every step is recorded as
// "press 0x11", "release 0x11", "click 0x43", "wait-released", "release-held";
// a hook plays the application in front (e.g. copying on Ctrl+C).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/keys.hpp"

namespace qarn::platform::fake {

class FakeKeySimulator : public KeySimulator {
 public:
  Status simulate_key(std::uint16_t virtual_key, KeyDirection direction) override;
  void release_held_keys() override;
  bool wait_keys_released(std::chrono::milliseconds limit) override;

  std::vector<std::string> steps() const;
  // Called after each recorded key step, outside the lock, with the keys
  // this simulator holds down at that moment.
  void on_step(std::function<void(std::uint16_t vk, KeyDirection d, const std::set<std::uint16_t>& held)> hook);
  // Steps of this key fail with text (and are still recorded).
  void fail_key(std::uint16_t vk, std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
  std::set<std::uint16_t> held_;
  std::map<std::uint16_t, std::string> failures_;
  std::function<void(std::uint16_t, KeyDirection, const std::set<std::uint16_t>&)> hook_;
};

}  // namespace qarn::platform::fake
