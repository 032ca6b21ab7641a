/*
 * Locates, writes, removes and probes the user's autostart entry. The path from
 * autostart_entry_path is meant to be handed to the other calls as entry. Enabling creates the
 * folder before it builds the text, so an executable path that is refused leaves the folder but no
 * entry.
 */
#include "platform/xdg/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "app/startup_migration.hpp"

namespace qarn::config {

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  // Only absolute values count: XDG_CONFIG_HOME=conf with HOME=/home/u gives /home/u/.config as
  // the base.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / "com.brenwick.qarn.desktop";
}

Result<std::string> autostart_entry_text(const std::filesystem::path& exe) {
  const std::string exec = QARN_TRY(desktop_exec_arg(exe.string()));
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qarn\nComment=Qarn startup script\n"
      "Exec={} --minimized\n{}StartupNotify=false\nTerminal=false\n",
      exec, desktop_icon_line(exe));
}

Status autostart_enable(const std::filesystem::path& entry, const std::filesystem::path& exe) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("autostart", ec.message());
  const std::string text = QARN_TRY(autostart_entry_text(exe));
  return write_file_atomic(entry, text, 0644);
}

Status autostart_disable(const std::filesystem::path& entry) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry, ec);
  if (ec) return fail("autostart", ec.message());
  return {};
}

bool autostart_is_enabled(const std::filesystem::path& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec);
}

}  // namespace qarn::config
