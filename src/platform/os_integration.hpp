#pragma once
// What the program registers with the desktop for the user: its
// start-with-system entry, the handler of its URL scheme, and the clean-up
// of the start-up entries left by the product's earlier name.
#include <string_view>

#include "util/app_identifier.hpp"
#include "util/result.hpp"

namespace qarn::platform {

// The program's themed icon name: registering the URL scheme installs the
// drawn icon under it in the user's icon theme, and the desktop entries and
// the tray name it.
inline constexpr const char* kAppIconName = kAppIdentifier;

class OsIntegration {
 public:
  virtual ~OsIntegration() = default;

  // Start with the system: this program, launched with --minimized.
  // Whether the desktop has a place for that entry at all.
  virtual bool autostart_available() = 0;
  virtual Status autostart_enable() = 0;
  // No entry is no error.
  virtual Status autostart_disable() = 0;
  virtual Result<bool> autostart_is_enabled() = 0;

  // Makes the running executable the handler of qarn: links, rewriting
  // only what differs from what is registered.
  virtual Status register_url_scheme() = 0;

  // Whether a start-with-system entry of the given earlier product name is
  // there, and its removal with the earlier name's other entries (failures
  // ignored: nothing more can be done about them).
  virtual bool legacy_autostart_present(std::string_view name) = 0;
  virtual void remove_legacy_entries(std::string_view name) = 0;
};

}  // namespace qarn::platform
