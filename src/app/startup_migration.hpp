#pragma once
// Two per-user duties of the setup step: registering the URL scheme `qarn`
// with the desktop (a desktop entry and the default handler in
// mimeapps.list), and moving the start-up entry of the product's earlier
// name, "Velmo Qarn", over to this program.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn {

class App;

inline constexpr const char* kUrlScheme = "qarn";
inline constexpr const char* kDesktopFileName = "com.brenwick.qarn.desktop";
inline constexpr const char* kLegacyEntryName = "Velmo Qarn";

// The user's XDG folders; either is empty when neither its variable nor
// HOME gives an absolute path.
struct XdgDirs {
  std::optional<std::filesystem::path> data_home;    // ${XDG_DATA_HOME:-~/.local/share}
  std::optional<std::filesystem::path> config_home;  // ${XDG_CONFIG_HOME:-~/.config}
};
XdgDirs xdg_dirs_from_env();

// One argument of a desktop entry's Exec key: in double quotes with ", `, $
// and \ escaped, then the string escape of the key file's values, and % as
// %%, so that the desktop runs exactly this path. Control characters and
// invalid UTF-8 cannot be written and are refused.
Result<std::string> desktop_exec_arg(std::string_view arg);

// The program's icon as the build lays it out beside the executable.
std::filesystem::path desktop_icon_path(const std::filesystem::path& exe);

// "Icon=PATH\n" for the program's desktop entries when that icon exists (a
// build without the interface draws none), else the empty text.
std::string desktop_icon_line(const std::filesystem::path& exe);

// Replaces path by text through a temporary file in the same folder that is
// synced and renamed; mode applies to the new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// The URL-scheme desktop entry for the executable.
Result<std::string> url_scheme_entry_text(const std::filesystem::path& exe);

// mimeapps.list text with x-scheme-handler/qarn set to our entry in
// [Default Applications]; every other line stays as it was.
std::string mimeapps_with_default(std::string_view current);

// Writes the desktop entry and the default handler, each only when its
// text differs. The first failure ends the registration.
Status register_url_scheme_at(const XdgDirs& dirs, const std::filesystem::path& exe);

// The running executable; nothing when it cannot be determined (or was
// replaced on disk since the start).
std::optional<std::filesystem::path> current_executable();

// Setup step: registers the scheme for the running executable; every
// failure stays inside.
void register_url_scheme(App& app);

// Where the start-with-system entries of the earlier name lived.
struct LegacyPaths {
  std::optional<std::filesystem::path> autostart_entry;  // config_home/autostart/Velmo Qarn.desktop
  std::optional<std::filesystem::path> menu_entry;       // data_home/applications/Velmo Qarn.desktop
};
LegacyPaths legacy_paths(const XdgDirs& dirs);

// Turns start with the system on for this program; absent when there is no
// place for its entry.
using AutostartEnable = std::function<Status()>;

// Acts only when the legacy autostart entry is a readable file: prints the
// notice, removes the legacy entries (failures ignored) and turns start with
// the system on, reporting its failure on standard error.
void migrate_legacy_autostart_with(const LegacyPaths& legacy, const std::optional<AutostartEnable>& enable);

// Setup step: the same for the user's folders and this executable.
void migrate_legacy_autostart(App& app);

}  // namespace qarn
