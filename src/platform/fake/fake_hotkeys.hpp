#pragma once
// Hot keys without a desktop, for tests: a table of registrations, injected
// refusals, and presses fired by the test.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.hpp"

namespace qarn::platform::fake {

class FakeHotkeyService : public HotkeyService {
 public:
  Status register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) override;
  Status unregister_all_hotkeys() override;

  // Identifiers registered, in registration order.
  std::vector<std::uint32_t> registered() const;
  // The registration of this identifier is refused with text from now on.
  void refuse(std::uint32_t id, std::string text);
  // The next unregister_all fails with text, after removing nothing.
  void fail_next_unregister_all(std::string text);
  // Fires the handler of the registration with this identifier, as a key
  // press or release would; false when nothing is registered under it.
  bool fire(std::uint32_t id, HotkeyState state);
  // Fires a handler with an event of the test's choosing.
  bool fire_event(std::uint32_t registered_id, const HotkeyEvent& event);
  int unregister_all_calls() const;
  // Runs at the start of each unregister_all, outside the lock (a test
  // holds the call there).
  void on_unregister_all(std::function<void()> hook);
  Status register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler,
                               std::string_view name, std::string_view description) override;
  // "name: description" of each named registration, in order.
  std::vector<std::string> names() const;
  std::optional<std::string> reach_limit() const override;
  // Registered keys reach the program only from some windows, for this reason.
  void set_reach_limit(std::optional<std::string> why);

 private:
  struct Entry {
    std::uint32_t modifiers;
    std::uint8_t key;
    std::uint32_t id;
    HotkeyHandler handler;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::map<std::uint32_t, std::string> refusals_;
  std::optional<std::string> unregister_failure_;
  int unregister_calls_ = 0;
  std::function<void()> on_unregister_all_;
  std::vector<std::string> names_;
  std::optional<std::string> reach_limit_;
};

}  // namespace qarn::platform::fake
