/*
 * Holds the fixed table of settings and finds a row by its key or by either of its commands. The
 * two helpers at the end apply a row: reading code accepts a stored value only when
 * setting_type_matches says so, and otherwise answers setting_default. The table is constant and
 * lasts as long as the program, so rows can be shared between threads without a lock and pointers
 * to them stay valid.
 */
#include "store/setting_descriptors.hpp"

#include <array>

namespace qarn {

namespace {

using enum SettingType;
using enum SettingFollowUp;

// Bounds of a text setting, in bytes: a language, model, provider or
// shortcut name; a tone the user words; a map of the own-key settings; the
// user's own instruction. Far above what anyone types, far below what would
// crowd the settings file.
constexpr std::size_t kShortText = 256;
// Used by translation_tone alone. Like the other bounds it counts bytes, so a character outside
// ASCII uses up two to four of them.
constexpr std::size_t kToneText = 4096;
// 65,536 bytes for each of the byok maps. They are stored as strings, not as JSON objects, which
// is why a default reads "{}" in quotes. The bound applies to the raw string; each quote inside it
// takes a second byte in the file, where it is escaped.
constexpr std::size_t kMapText = 64u << 10;
// For custom_prompt only; equal to the map bound today but free to change without it.
constexpr std::size_t kPromptText = 64u << 10;

// clang-format off
constexpr std::array kSettings = {
  // key, get command, save command, argument, type, has default, bool default, text default,
  // failure words, event, getter never fails, follow-up, largest text
  SettingDescriptor{"hardware_acceleration", "get_hardware_acceleration", "save_hardware_acceleration", "enabled",
    Bool, true, true, "", "hardware_acceleration", "hardware-acceleration-update", true, None, 0},
  SettingDescriptor{"keep_open", "get_keep_open", "save_keep_open", "enabled",
    Bool, true, false, "", "keep_open", "keep-open-update", true, KeepOpenFlag, 0},
  SettingDescriptor{"ocr_high_precision", "get_ocr_high_precision", "save_ocr_high_precision", "enabled",
    Bool, true, false, "", "ocr_high_precision", "ocr-high-precision-update", false, None, 0},
  SettingDescriptor{"screen_capture_mode", "get_screen_capture_mode", "save_screen_capture_mode", "mode",
    String, true, false, "active-window", "screen capture mode", "", false, None, kShortText},
  SettingDescriptor{"translate_screen_shortcut", "get_translate_screen_shortcut", "save_translate_screen_shortcut", "shortcut",
    String, true, false, "Ctrl+Alt+T", "translate_screen shortcut", "", false, None, kShortText},
  SettingDescriptor{"snipe_shortcut", "get_snipe_shortcut", "save_snipe_shortcut", "shortcut",
    String, true, false, "Ctrl+Alt+S", "snipe shortcut", "", false, None, kShortText},
  SettingDescriptor{"summon_shortcut", "get_summon_shortcut", "save_summon_shortcut", "shortcut",
    String, true, false, "Ctrl+Alt+Z", "summon shortcut", "summon-shortcut-update", false, None, kShortText},

  SettingDescriptor{"active_model", "get_active_model", "save_active_model", "model",
    String, true, false, "gemini-3-flash-preview", "active_model", "model-update", false, None, kShortText},
  SettingDescriptor{"insight_lang", "get_insight_lang", "save_insight_lang", "lang",
    String, true, false, "English", "insight_lang", "insight-lang-update", false, None, kShortText},
  SettingDescriptor{"target_lang", "get_target_lang", "save_target_lang", "lang",
    String, true, false, "French", "target_lang", "settings-update", false, None, kShortText},
  SettingDescriptor{"source_lang", "get_source_lang", "save_source_lang", "lang",
    String, true, false, "Auto", "source_lang", "", false, None, kShortText},
  SettingDescriptor{"ocr_source_lang", "get_ocr_source_lang", "save_ocr_source_lang", "lang",
    String, true, false, "Auto", "ocr source lang", "", false, None, kShortText},

  SettingDescriptor{"byok_enabled", "get_byok_enabled", "save_byok_enabled", "enabled",
    Bool, true, false, "", "byok_enabled", "byok-update", false, None, 0},
  SettingDescriptor{"byok_provider", "get_byok_provider", "save_byok_provider", "provider",
    String, true, false, "", "byok_provider", "byok-provider-update", false, None, kShortText},
  SettingDescriptor{"byok_models", "get_byok_models", "save_byok_models", "models",
    String, true, false, "{}", "byok_models", "", false, None, kMapText},
  SettingDescriptor{"byok_features", "get_byok_features", "save_byok_features", "features",
    String, true, false, "", "byok_features", "byok-features-update", false, None, kMapText},
  SettingDescriptor{"byok_key_validated", "get_byok_key_validated", "save_byok_key_validated", "validated",
    String, true, false, "{}", "byok_key_validated", "", false, None, kMapText},
  SettingDescriptor{"byok_for_insights", "get_byok_for_insights", "save_byok_for_insights", "enabled",
    Bool, true, false, "", "byok_for_insights", "byok-for-insights-update", false, None, 0},
  SettingDescriptor{"custom_prompt", "get_custom_prompt", "save_custom_prompt", "prompt",
    String, true, false, "", "custom_prompt", "custom-prompt-update", false, None, kPromptText},

  SettingDescriptor{"translation_tone", "get_translation_tone", "save_translation_tone", "tone",
    String, true, false, "natural", "translation_tone", "tone-update", false, None, kToneText},
  SettingDescriptor{"last_source_lang", "get_last_source_lang", "save_last_source_lang", "lang",
    String, false, false, "", "last_source_lang", "", false, None, kShortText},
  SettingDescriptor{"ghost_always_on_top", "get_ghost_always_on_top", "save_ghost_always_on_top", "enabled",
    Bool, true, true, "", "ghost_always_on_top", "ghost-always-on-top-update", true, MainAlwaysOnTop, 0},
};
// clang-format on

}  // namespace

// A view of the table itself, in table order, with nothing copied.
std::span<const SettingDescriptor> setting_descriptors() { return kSettings; }

// Both commands of a setting lead to the same row: "get_keep_open" and "save_keep_open" each give
// keep_open. A caller that needs to know which one was asked for must compare the name with the
// row again.
const SettingDescriptor* find_setting_by_command(std::string_view command) {
  // Bound by reference because the address of d is returned; a copy made by the loop would be gone
  // by then. The first match wins, so command names must be unique across the table.
  for (const auto& d : kSettings)
    if (d.get_command == command || d.save_command == command) return &d;
  // An unknown command gives null, so callers must check before using the row.
  return nullptr;
}

// Compares the whole key, case included. Null means no such setting: read_setting turns that into
// a failure, while descriptor() in settings.cpp aborts.
const SettingDescriptor* find_setting_by_key(std::string_view key) {
  for (const auto& d : kSettings)
    if (d.key == key) return &d;
  return nullptr;
}

// The row's type decides which default field counts; the other is only a filler, such as the false
// in every text row.
Json setting_default(const SettingDescriptor& d) {
  // Becomes a JSON null, not a null pointer. Only last_source_lang takes this way.
  if (!d.has_default) return nullptr;
  if (d.type == SettingType::Bool) return d.default_bool;
  // Copied into a string so that the JSON value owns its text.
  return std::string(d.default_text);
}

// There is no conversion: 1 or "true" does not pass for a switch, and null passes for neither
// type. Length is not looked at, since max_bytes is applied on saving only.
bool setting_type_matches(const SettingDescriptor& d, const Json& value) {
  return d.type == SettingType::Bool ? value.is_boolean() : value.is_string();
}

}  // namespace qarn
