#pragma once
// The program's windows by label: the labels they go by, and the one lookup
// of a window by its label.
#include <memory>
#include <string_view>

namespace qarn {

class App;

namespace platform {
class Window;
}

namespace labels {
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kFlyout = "flyout";
inline constexpr std::string_view kSniper = "sniper";
inline constexpr std::string_view kScreenTranslate = "screen-translate";
inline constexpr std::string_view kHistory = "history";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kUpdater = "updater";
}  // namespace labels

// The window with this label; null when there is none or no desktop.
std::shared_ptr<platform::Window> find_window(App& app, std::string_view label);

}  // namespace qarn
