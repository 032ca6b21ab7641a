#pragma once
// The settings as the rest of the core reads and writes them. Other areas
// use these operations, never the settings file.
#include <initializer_list>
#include <string>

#include "core/app.hpp"
#include "store/setting_descriptors.hpp"
#include "store/settings_store.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

// The getter rule: the stored value when it has the setting's type, else the
// default; the store-open error, except for never-failing settings.
Result<Json> read_setting(App& app, const SettingDescriptor& d);
Result<Json> read_setting(App& app, std::string_view key);

// A save command's steps: open, set and save, follow-up, event, answer null.
// A failed open or save is answered whatever the flavour, and then nothing
// is kept, followed up or announced.
Result<Json> save_setting_value(App& app, const SettingDescriptor& d, Json value);

// "Failed to persist {words}: {error}", of the error's kind.
std::unexpected<Failure> persist_failure(std::string_view words, Failure error);
// "{what} is too long ({bytes} bytes, at most {max})": a value refused for
// its size, which is no fault of the disk.
std::string too_long_text(std::string_view what, std::size_t bytes, std::size_t max);

// A text handed in and its bound, in bytes.
struct BoundedText {
  std::string_view what;  // "The avatar address"
  std::string_view value;
  std::size_t max;
};
// The first text over its bound, refused with too_long_text.
Status check_text_bounds(std::initializer_list<BoundedText> texts);

// Readers other areas await; each answers its key by the getter rule or the
// store-open error.
Result<std::string> get_summon_shortcut(App& app);
Result<std::string> get_snipe_shortcut(App& app);
Result<std::string> get_translate_screen_shortcut(App& app);

inline constexpr const char* kDefaultSummonShortcut = "Ctrl+Alt+Z";
inline constexpr const char* kDefaultSnipeShortcut = "Ctrl+Alt+S";
inline constexpr const char* kDefaultTranslateScreenShortcut = "Ctrl+Alt+T";

// The three shortcut texts as stored, each its default when it cannot be read.
struct ShortcutTexts {
  std::string summon;
  std::string snipe;
  std::string translate_screen;
};
ShortcutTexts stored_shortcut_texts(App& app);
Result<std::string> get_active_model(App& app);
Result<std::string> get_ocr_source_lang(App& app);
Result<std::string> get_screen_capture_mode(App& app);
Result<bool> get_ocr_high_precision(App& app);

// Never fail: a store that cannot be opened gives the default.
bool keep_open_enabled(App& app);              // default false
bool hardware_acceleration_enabled(App& app);  // default true
bool ghost_always_on_top_enabled(App& app);    // default true

// What saving ghost_always_on_top does to window `main`. The window layer
// installs the real operation at start; until then (and in tests that do not
// install one) nothing happens, as when no window `main` exists.
using MainAlwaysOnTopFn = std::function<void(App&, bool)>;
void install_main_always_on_top(App& app, MainAlwaysOnTopFn fn);
void apply_main_always_on_top(App& app, bool on_top);

}  // namespace qarn
