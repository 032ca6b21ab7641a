/*
 * Turns start at login on and off through one desktop entry file, whose presence is the whole
 * state. autostart_entry_path finds the place, and the other functions take that path as an
 * argument, so they work on whichever file the caller names.
 */
#include "config/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace qarn::config {

namespace {

// Exec field quoting of the desktop entry format: the path in double quotes
// with ", `, $ and \ escaped, so a path with blanks still names one file.
std::string exec_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Two backslashes go into the file because it is unescaped twice, first as a string value and
    // then as a quoted argument: a$b is written a\\$b, read as a\$b, and ends as a$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  // An unset, empty or relative value is passed over, and HOME is held to the same test.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / "com.brenwick.qarn.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& exe) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qarn\nComment=Qarn startup script\n"
      "Exec={} --minimized\nStartupNotify=false\nTerminal=false\n",
      exec_quoted(exe.string()));
}

Status autostart_enable(const std::filesystem::path& entry, const std::filesystem::path& exe) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("autostart", ec.message());
  std::filesystem::path tmp = entry;
  tmp += ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(exe);
    // Flushing first brings a failed write to light in the check below, before the rename can
    // replace a good entry.
    out.flush();
    if (!out) return fail("autostart", "cannot write " + tmp.string());
  }
  // Both names lie in one folder, so the rename swaps the entry whole and no reader sees half a
  // file.
  std::filesystem::rename(tmp, entry, ec);
  if (ec) return fail("autostart", ec.message());
  return {};
}

Status autostart_disable(const std::filesystem::path& entry) {
  std::error_code ec;
  // A missing file sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry, ec);
  if (ec) return fail("autostart", ec.message());
  return {};
}

bool autostart_is_enabled(const std::filesystem::path& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec);
}

}  // namespace qarn::config
