#pragma once
// The permission grants of the pages: which framework plug-in commands
// ("plugin:FAMILY|COMMAND") a window's page may call. The program's own
// commands are not gated here.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qarn::config {

struct Grant {
  bool local_only = true;            // only pages served by the program itself
  std::vector<std::string> windows;  // window label patterns (exact names here)
};

struct GrantEntry {
  std::string key;  // "plugin:window|set_size"
  std::vector<Grant> grants;
};

struct GrantTable {
  std::vector<GrantEntry> allowed;  // sorted by key
  std::vector<std::string> denied;  // empty
  // The opener's URL patterns ("mailto:*", ...).
  std::vector<std::string> opener_allow;
};

GrantTable build_grant_table();

// True when the family has a command of that name (granted or not).
bool plugin_command_known(std::string_view family, std::string_view command);

// Checks one call: "Command {key} not allowed by ACL", "Command {key} not
// found", "plugin {family} not found".
Status check_plugin_call(const GrantTable& table, std::string_view key, std::string_view window_label, bool local);

// The opener's scope: true when url matches one of the allowed patterns.
bool opener_allows(const GrantTable& table, std::string_view url);

// A glob of '*' and literal characters, whole-string match.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qarn::config
