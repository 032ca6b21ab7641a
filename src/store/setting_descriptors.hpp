#pragma once
// One row per setting: its key, commands, type, default, failure
// words, event and follow-up. Every setting command is served from
// this table.
#include <cstddef>
#include <span>
#include <string_view>

#include "util/ordered_json.hpp"

namespace qarn {

enum class SettingType { Bool, String };

// What a successful save does besides the event.
enum class SettingFollowUp { None, KeepOpenFlag, MainAlwaysOnTop };

struct SettingDescriptor {
  std::string_view key;
  std::string_view get_command;
  std::string_view save_command;
  std::string_view arg;  // the save command's argument
  SettingType type;
  bool has_default;  // false: the getter answers null
  bool default_bool;
  std::string_view default_text;
  std::string_view persist_words;  // "Failed to persist {words}: {error}"
  std::string_view event;          // empty: none
  bool getter_never_fails;         // a store that cannot be opened reads as the default
  SettingFollowUp follow_up;
  std::size_t max_bytes;  // of a text; a longer one is refused (0 for a switch)
};

std::span<const SettingDescriptor> setting_descriptors();
const SettingDescriptor* find_setting_by_command(std::string_view command);
const SettingDescriptor* find_setting_by_key(std::string_view key);

// The default as JSON (null when the setting has none).
Json setting_default(const SettingDescriptor& d);
// True when value has the setting's JSON type.
bool setting_type_matches(const SettingDescriptor& d, const Json& value);

}  // namespace qarn
