#pragma once
// The notification-area icon and its menu. The backend builds the icon from
// a description and hands its events back on the event-loop thread; what an
// item or a click does is the core's business.
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qarn::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayDescription {
  std::string tooltip;
  // The icon, by name in the desktop's icon theme.
  std::string icon_name;
  // Plain, enabled items in this order, no separators or submenus.
  std::vector<TrayMenuItem> items;
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayHandlers {
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// Where the icon shows: a StatusNotifier host, an XEmbed tray, or nowhere
// (yet: a host that starts later still gets the icon).
enum class TrayHost { StatusNotifier, XEmbed, None };

class TrayService {
 public:
  virtual ~TrayService() = default;
  // Builds the one icon of the process. The menu opens on the secondary
  // button only; the primary button's click reaches on_icon where the host
  // reports it.
  virtual Status build_tray(const TrayDescription& description, TrayHandlers handlers) = 0;
  // Where the icon shows right now.
  virtual TrayHost tray_host() = 0;
};

}  // namespace qarn::platform
