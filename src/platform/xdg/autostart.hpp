#pragma once
// Start with the system: an XDG autostart entry that launches the program
// with --minimized.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qarn::config {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/com.brenwick.qarn.desktop
std::optional<std::filesystem::path> autostart_entry_path();
// The entry's text for the executable; refused for a path the entry
// cannot hold.
Result<std::string> autostart_entry_text(const std::filesystem::path& exe);

Status autostart_enable(const std::filesystem::path& entry, const std::filesystem::path& exe);
Status autostart_disable(const std::filesystem::path& entry);
bool autostart_is_enabled(const std::filesystem::path& entry);

}  // namespace qarn::config
