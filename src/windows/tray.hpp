#pragma once
// The tray icon and its menu: the way back to `main` besides the shortcuts,
// and the only ordinary way to end the program.
#include <functional>
#include <string>

#include "core/app.hpp"
#include "platform/os_integration.hpp"
#include "platform/tray.hpp"

namespace qarn {

inline constexpr const char* kTrayTooltip = "Qarn";
// The program's own icon, installed into the user's icon theme at start
// before the tray is built.
inline constexpr const char* kTrayIconName = platform::kAppIconName;

// The five items, in menu order.
const std::vector<platform::TrayMenuItem>& tray_menu_items();

// Puts the tooltip into the description.
platform::TrayDescription set_tray_tooltip(platform::TrayDescription description);

// Builds the icon with its menu and handlers. Without a tray host the
// program runs on, and the log says once how to reach it.
Status build_tray(App& app);

// Toggles `main` on the release of a left click; every other event is
// ignored.
void on_tray_icon_click(App& app, const platform::TrayIconEvent& event);
// Runs the item with exactly this id; other ids do nothing. "quit" first
// saves what the pages hold unsaved, within a bound, off the event loop.
void on_tray_menu(App& app, const std::string& item_id);

}  // namespace qarn
