/*
 * Keeps the user's desktop registrations in step with the running executable. The path methods
 * derive each location from dirs_ and return nothing when the folder is unknown; the writing
 * methods check that first, then take their text from the desktop-file helpers and write it.
 * Enabling autostart and registering the URL scheme both end by installing the icon their entries
 * name, so a failing icon fails the call although the entries are already in place. Both can be
 * repeated: the same input gives the same files.
 */
#include "platform/xdg/xdg_integration.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/xdg/desktop_files.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/regular_file.hpp"

namespace qarn::platform::xdg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoConfigFolder = "the user's configuration folder cannot be resolved";

// Far above any desktop entry, list or icon of ours.
constexpr std::size_t kMaxDesktopFile = 16u << 20;

// The file's text; nothing when it does not exist; an error when it exists
// but cannot be read, or is no regular file (a FIFO there must not hold up
// the start).
Result<std::optional<std::string>> read_if_present(const fs::path& p) {
  auto text = read_regular_file(p, kMaxDesktopFile);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == FileError::Missing) return std::optional<std::string>{};
  return fail("read " + p.string(), text.error().text);
}

// Leaves a file with equal text untouched, mode included, so mode matters only when something is
// written. A file that exists but cannot be read ends in an error here and is not overwritten.
Status write_if_changed(const fs::path& path, const std::string& text, unsigned mode) {
  auto current = QARN_TRY(read_if_present(path));
  if (current && *current == text) return {};
  return write_file_atomic(path, text, mode);
}

std::string legacy_file(std::string_view name) { return std::string(name) + ".desktop"; }

}  // namespace

XdgIntegration::XdgIntegration(XdgDirs dirs, std::optional<fs::path> exe)
    : dirs_(std::move(dirs)), exe_(std::move(exe)) {}

XdgIntegration XdgIntegration::from_env() { return XdgIntegration(xdg_dirs_from_env(), current_executable()); }

std::optional<fs::path> XdgIntegration::autostart_entry() const {
  if (!dirs_.config_home) return std::nullopt;
  return *dirs_.config_home / "autostart" / kDesktopFileName;
}

std::optional<fs::path> XdgIntegration::legacy_autostart_entry(std::string_view name) const {
  if (!dirs_.config_home) return std::nullopt;
  return *dirs_.config_home / "autostart" / legacy_file(name);
}

std::optional<fs::path> XdgIntegration::legacy_menu_entry(std::string_view name) const {
  if (!dirs_.data_home) return std::nullopt;
  return *dirs_.data_home / "applications" / legacy_file(name);
}

std::optional<fs::path> XdgIntegration::icon_file() const {
  if (!dirs_.data_home) return std::nullopt;
  return *dirs_.data_home / "icons" / "hicolor" / kIconSizeFolder / "apps" / (std::string(kIconName) + ".png");
}

// An unknown data folder, an unknown executable or a build without the picture counts as success,
// because the entries work without an icon. Only a failing read, folder creation or write is an
// error.
Status XdgIntegration::install_icon() {
  auto target = icon_file();
  if (!target || !exe_) return {};
  auto picture = QARN_TRY(read_if_present(bundled_icon(*exe_)));
  if (!picture) return {};
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return fail("icon", ec.message());
  return write_if_changed(*target, *picture, 0644);
}

bool XdgIntegration::autostart_available() { return autostart_entry().has_value(); }

Status XdgIntegration::autostart_enable() {
  auto entry = autostart_entry();
  if (!entry) return fail("autostart", kNoConfigFolder);
  if (!exe_) return fail("autostart", "the program's path cannot be determined");
  // The text comes before the folder, so a path that an entry cannot hold is refused with nothing
  // changed on disk.
  const std::string text = QARN_TRY(autostart_entry_text(*exe_));
  std::error_code ec;
  fs::create_directories(entry->parent_path(), ec);
  if (ec) return fail("autostart", ec.message());
  QARN_TRY_STATUS(write_file_atomic(*entry, text, 0644));
  return install_icon();
}

Status XdgIntegration::autostart_disable() {
  auto entry = autostart_entry();
  if (!entry) return fail("autostart", kNoConfigFolder);
  std::error_code ec;
  // An entry that is already gone is no error; remove sets ec only when the deletion itself fails.
  fs::remove(*entry, ec);
  if (ec) return fail("autostart", ec.message());
  return {};
}

Result<bool> XdgIntegration::autostart_is_enabled() {
  auto entry = autostart_entry();
  if (!entry) return fail("autostart", kNoConfigFolder);
  std::error_code ec;
  // The error code is dropped on purpose of the bool: an entry that cannot be examined reads as
  // not enabled, and only an unresolved folder is reported as an error.
  return fs::is_regular_file(*entry, ec);
}

Status XdgIntegration::register_url_scheme() {
  // All three inputs are checked before the first write, so a missing one leaves neither the entry
  // nor the list half done.
  if (!dirs_.data_home) return fail("url scheme", "the user's data folder cannot be resolved");
  if (!dirs_.config_home) return fail("url scheme", kNoConfigFolder);
  if (!exe_) return fail("url scheme", "the program's path cannot be determined");
  const std::string entry = QARN_TRY(url_scheme_entry_text(*exe_));
  const fs::path apps = *dirs_.data_home / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return fail("url scheme", ec.message());
  // The entry goes first, so that the list does not name a handler whose file could not be
  // written.
  QARN_TRY_STATUS(write_if_changed(apps / kDesktopFileName, entry, 0644));

  fs::create_directories(*dirs_.config_home, ec);
  if (ec) return fail("url scheme", ec.message());
  fs::path list = *dirs_.config_home / "mimeapps.list";
  // A linked list (kept with other dotfiles) is updated where it lives.
  if (fs::is_symlink(list, ec)) {
    // canonical needs the target to exist: a dangling link stops here with an error, after the
    // entry was written.
    auto target = fs::canonical(list, ec);
    if (ec) return fail("url scheme", ec.message());
    list = target;
  }
  unsigned mode = 0644;
  struct stat st {};
  // An existing list keeps its permission bits: st_mode 0100600 & 07777 gives 0600, so a private
  // list stays private. A new list gets 0644.
  if (::stat(list.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto current = QARN_TRY(read_if_present(list));
  // Merging a list that already has our default gives the same lines back, so later starts
  // normally write nothing.
  QARN_TRY_STATUS(write_if_changed(list, mimeapps_with_default(current.value_or("")), mode));
  return install_icon();
}

bool XdgIntegration::legacy_autostart_present(std::string_view name) {
  auto entry = legacy_autostart_entry(name);
  if (!entry) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*entry, ec)) return false;
  // Being a regular file is not enough: an entry that cannot be opened for reading counts as
  // absent.
  std::ifstream probe(*entry, std::ios::binary);
  return static_cast<bool>(probe);
}

void XdgIntegration::remove_legacy_entries(std::string_view name) {
  // Best effort: the shared error code keeps remove from throwing and is not looked at, so a
  // failure on the first file does not stop the second.
  std::error_code ec;
  if (auto entry = legacy_autostart_entry(name)) fs::remove(*entry, ec);
  if (auto menu = legacy_menu_entry(name)) fs::remove(*menu, ec);
}

}  // namespace qarn::platform::xdg
