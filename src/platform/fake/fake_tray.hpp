#pragma once
// A tray without a desktop, for tests: it keeps what it was built with and
// lets the test pick items and click the icon as a user would.
#include <mutex>
#include <optional>
#include <string>

#include "platform/tray.hpp"

namespace qarn::platform::fake {

class FakeTrayService : public TrayService {
 public:
  Status build_tray(const TrayDescription& description, TrayHandlers handlers) override;
  TrayHost tray_host() override;

  // The next build fails with text.
  void fail_next_build(std::string text);
  std::optional<TrayDescription> built() const;
  int builds() const;
  // What the desktop would deliver; false when no tray was built.
  bool pick(const std::string& item_id);
  bool icon_event(const TrayIconEvent& event);

 private:
  mutable std::mutex mutex_;
  std::optional<TrayDescription> built_;
  TrayHandlers handlers_;
  std::optional<std::string> failure_;
  int builds_ = 0;
};

}  // namespace qarn::platform::fake
