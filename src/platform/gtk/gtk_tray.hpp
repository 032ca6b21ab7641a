#pragma once
// The tray icon on the Linux desktop: a StatusNotifierItem on the session
// bus, with its menu exported through dbusmenu, wherever a
// StatusNotifierWatcher runs; a GtkStatusIcon where the desktop has only an
// XEmbed tray. Everything runs on the event-loop thread.
#include <memory>

#include "platform/tray.hpp"

namespace qarn::platform::gtk {

class GtkTrayService : public TrayService {
 public:
  GtkTrayService();
  ~GtkTrayService() override;

  Status build_tray(const TrayDescription& description, TrayHandlers handlers) override;
  TrayHost tray_host() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The object path and interface of the item, for tests that act as the host.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

}  // namespace qarn::platform::gtk
