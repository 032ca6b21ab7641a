#pragma once
// The texts of the desktop files the program writes for the user: the
// URL-scheme handler entry, the autostart entry and the default handler in
// mimeapps.list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_integration.hpp"
#include "util/app_identifier.hpp"
#include "util/result.hpp"

namespace qarn::platform::xdg {

inline constexpr const char* kUrlScheme = "qarn";
inline constexpr const char* kDesktopFileName = QARN_APP_IDENTIFIER ".desktop";
inline constexpr const char* kIconName = kAppIconName;
inline constexpr const char* kIconSizeFolder = "256x256";

// One argument of a desktop entry's Exec key, so that the desktop runs
// exactly this path: bare when it holds none of the characters the
// desktop-entry rules reserve, else in double quotes with the quote, the
// backtick, the dollar sign and the backslash escaped; then the string
// escape of the key file's values, and % as %%.
// Control characters and invalid UTF-8 cannot be written and are refused.
Result<std::string> desktop_exec_arg(std::string_view arg);

// The URL-scheme desktop entry for the executable.
Result<std::string> url_scheme_entry_text(const std::filesystem::path& exe);

// The autostart entry, which launches the executable with --minimized;
// refused for a path the entry cannot hold.
Result<std::string> autostart_entry_text(const std::filesystem::path& exe);

// mimeapps.list text with x-scheme-handler/qarn set to our entry in
// [Default Applications]; every other line stays as it was.
std::string mimeapps_with_default(std::string_view current);

// The program's icon as the build lays it out beside the executable (a
// build without the interface draws none).
std::filesystem::path bundled_icon(const std::filesystem::path& exe);

// The running executable; nothing when it cannot be determined (or was
// replaced on disk since the start).
std::optional<std::filesystem::path> current_executable();

}  // namespace qarn::platform::xdg
