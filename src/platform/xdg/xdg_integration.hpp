#pragma once
// The per-user registrations on an XDG desktop: the autostart entry in
// ${XDG_CONFIG_HOME:-~/.config}/autostart, the URL-scheme entry in
// ${XDG_DATA_HOME:-~/.local/share}/applications with the default handler in
// mimeapps.list, and the earlier name's entries, which are the same files
// under that name.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/os_integration.hpp"
#include "util/xdg_dirs.hpp"

namespace qarn::platform::xdg {

class XdgIntegration final : public OsIntegration {
 public:
  // exe: the program the entries launch; nothing when it cannot be
  // determined, and then nothing is written.
  XdgIntegration(XdgDirs dirs, std::optional<std::filesystem::path> exe);
  // The user's folders from the environment and the running executable.
  static XdgIntegration from_env();

  bool autostart_available() override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Result<bool> autostart_is_enabled() override;
  Status register_url_scheme() override;
  bool legacy_autostart_present(std::string_view name) override;
  void remove_legacy_entries(std::string_view name) override;

  // Where the entries lie; nothing when their folder cannot be resolved.
  std::optional<std::filesystem::path> autostart_entry() const;
  std::optional<std::filesystem::path> legacy_autostart_entry(std::string_view name) const;
  std::optional<std::filesystem::path> legacy_menu_entry(std::string_view name) const;
  // Where the entries' icon is installed, in the user's hicolor theme.
  std::optional<std::filesystem::path> icon_file() const;

 private:
  // Copies the program's icon to icon_file() when it differs there; a
  // build without one installs nothing.
  Status install_icon();

  XdgDirs dirs_;
  std::optional<std::filesystem::path> exe_;
};

}  // namespace qarn::platform::xdg
