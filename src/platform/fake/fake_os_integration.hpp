#pragma once
// The desktop's per-user registrations in memory, for tests: an autostart
// flag, a count of scheme registrations, the earlier names whose entries
// are present, and injectable failures.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/os_integration.hpp"

namespace qarn::platform::fake {

class FakeOsIntegration : public OsIntegration {
 public:
  bool autostart_available() override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Result<bool> autostart_is_enabled() override;
  Status register_url_scheme() override;
  bool legacy_autostart_present(std::string_view name) override;
  void remove_legacy_entries(std::string_view name) override;

  // The desktop has no place for an autostart entry: every autostart call
  // but autostart_available fails.
  void set_autostart_unavailable();
  // Every later autostart_enable fails with text.
  void fail_enable(std::string text);
  void add_legacy_entries(std::string name);

  bool autostart_enabled() const;
  int enable_calls() const;
  int scheme_registrations() const;

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  bool enabled_ = false;
  int enable_calls_ = 0;
  int registrations_ = 0;
  std::optional<std::string> enable_failure_;
  std::set<std::string, std::less<>> legacy_;
};

}  // namespace qarn::platform::fake
