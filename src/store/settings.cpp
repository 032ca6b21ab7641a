/*
 * Reads and saves single settings as their table rows describe. A read falls back from the stored
 * value to the row's default; a save goes through the size check, the write to the file, the
 * follow-up and the event in that order, and stops at the first failure. The typed getters are
 * thin layers over read_setting. Each application's side state holds the window hook and the lock
 * that keeps saves with a follow-up in order.
 */
#include "store/settings.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/events.hpp"
#include "store/app_state.hpp"

namespace qarn {

namespace {

struct SettingsSideState {
  // Serialises the setters whose follow-up mirrors the stored value
  // elsewhere (keep_open_flag, window `main`), so the two never disagree.
  std::mutex follow_up_mutex;
  // Guards always_on_top only and is not held while the hook runs.
  std::mutex hook_mutex;
  MainAlwaysOnTopFn always_on_top;
};

void send_event(App& app, const SettingDescriptor& d, const Json& value) {
  if (!d.event.empty()) (void)emit_event(app, d.event, value);  // a failed delivery is ignored
}

// For a row with a follow-up, value must be a boolean, since get<bool>() throws on another type.
void run_follow_up(App& app, const SettingDescriptor& d, const Json& value) {
  switch (d.follow_up) {
    case SettingFollowUp::None:
      break;
    case SettingFollowUp::KeepOpenFlag:
      app.flags().keep_open.store(value.get<bool>());
      break;
    case SettingFollowUp::MainAlwaysOnTop:
      // A save gets here with follow_up_mutex held, so the hook must not itself save a setting
      // that has a follow-up; that would lock the same mutex twice.
      apply_main_always_on_top(app, value.get<bool>());
      break;
  }
}

const SettingDescriptor& descriptor(std::string_view key) {
  const SettingDescriptor* d = find_setting_by_key(key);
  // Only keys of the table are read through here; a typo is a programming error.
  if (!d) std::abort();
  return *d;
}

// For text rows that have a default: read_setting then answers a string or an error, and the get
// below cannot meet a null.
Result<std::string> read_text(App& app, std::string_view key) {
  Json v = QARN_TRY(read_setting(app, descriptor(key)));
  return v.get<std::string>();
}

bool read_never_failing(App& app, std::string_view key) {
  const SettingDescriptor& d = descriptor(key);
  auto v = read_setting(app, d);
  // Falls back to the row's default on an error as well, so the answer does not depend on the
  // row's getter_never_fails.
  return v && v->is_boolean() ? v->get<bool>() : d.default_bool;
}

}  // namespace

std::unexpected<Failure> persist_failure(std::string_view words, Failure error) {
  std::string step = "Failed to persist ";
  step.append(words);
  return fail(step, std::move(error));
}

// For example "The avatar address is too long (9000 bytes, at most 8192)".
std::string too_long_text(std::string_view what, std::size_t bytes, std::size_t max) {
  return fmt::format("{} is too long ({} bytes, at most {})", what, bytes, max);
}

// A text of exactly its bound passes, and checking stops at the first one over it.
Status check_text_bounds(std::initializer_list<BoundedText> texts) {
  for (const auto& t : texts)
    if (t.value.size() > t.max) return fail(too_long_text(t.what, t.value.size(), t.max));
  return {};
}

Result<Json> read_setting(App& app, const SettingDescriptor& d) {
  auto store = open_settings_store(app);
  if (!store) {
    if (d.getter_never_fails) return setting_default(d);
    return std::unexpected(store.error());
  }
  auto v = store_get(*store, d.key);
  if (v && setting_type_matches(d, *v)) return std::move(*v);
  // Reached when the key is missing or its value has the wrong type; such a value stays in the
  // file until the next save.
  return setting_default(d);
}

Result<Json> read_setting(App& app, std::string_view key) {
  const SettingDescriptor* d = find_setting_by_key(key);
  // An unknown key is answered as a failure here, where descriptor() would abort.
  if (!d) return fail("read setting", "no setting named " + std::string(key));
  return read_setting(app, *d);
}

Result<Json> save_setting_value(App& app, const SettingDescriptor& d, Json value) {
  auto side = store_detail::state_of<SettingsSideState>(app);
  std::unique_lock<std::mutex> serial;
  // Held until the function returns. Without it, two saves of keep_open could write true then
  // false but set the flag to false then true. Rows without a follow-up leave serial empty and do
  // not wait.
  if (d.follow_up != SettingFollowUp::None) serial = std::unique_lock(side->follow_up_mutex);

  // A text beyond its bound would crowd the settings file for every other key.
  if (value.is_string() && value.get_ref<const std::string&>().size() > d.max_bytes)
    return fail(too_long_text(d.persist_words, value.get_ref<const std::string&>().size(), d.max_bytes));
  // Whatever the flavour, the answer, the event and the value read back are
  // what the file holds: a value that was not written is neither kept nor
  // announced.
  auto store = QARN_TRY(open_settings_store(app));
  // Passed without a move because the follow-up and the event still need the value.
  if (auto saved = store_put(*store, d.key, value); !saved)
    return persist_failure(d.persist_words, saved.error());
  // Runs before the event, so whoever reacts to the event finds the flag or the window already
  // changed.
  run_follow_up(app, d, value);
  send_event(app, d, value);
  return Json(nullptr);
}

Result<std::string> get_summon_shortcut(App& app) { return read_text(app, "summon_shortcut"); }
Result<std::string> get_snipe_shortcut(App& app) { return read_text(app, "snipe_shortcut"); }
Result<std::string> get_translate_screen_shortcut(App& app) { return read_text(app, "translate_screen_shortcut"); }
ShortcutTexts stored_shortcut_texts(App& app) {
  // The fallback covers a failed read only; a stored empty text is returned as it is. The
  // constants repeat the table's defaults and must change together with them.
  auto or_default = [](Result<std::string> r, const char* fallback) { return r ? *r : std::string(fallback); };
  return {or_default(get_summon_shortcut(app), kDefaultSummonShortcut),
          or_default(get_snipe_shortcut(app), kDefaultSnipeShortcut),
          or_default(get_translate_screen_shortcut(app), kDefaultTranslateScreenShortcut)};
}
Result<std::string> get_active_model(App& app) { return read_text(app, "active_model"); }
Result<std::string> get_ocr_source_lang(App& app) { return read_text(app, "ocr_source_lang"); }
Result<std::string> get_screen_capture_mode(App& app) { return read_text(app, "screen_capture_mode"); }

Result<bool> get_ocr_high_precision(App& app) {
  Json v = QARN_TRY(read_setting(app, descriptor("ocr_high_precision")));
  return v.get<bool>();
}

// Reads the stored setting, not the copy kept in app.flags().
bool keep_open_enabled(App& app) { return read_never_failing(app, "keep_open"); }
bool hardware_acceleration_enabled(App& app) { return read_never_failing(app, "hardware_acceleration"); }
bool ghost_always_on_top_enabled(App& app) { return read_never_failing(app, "ghost_always_on_top"); }

// Replaces any earlier hook and does not call the new one; the stored value takes effect only when
// apply_main_always_on_top is called.
void install_main_always_on_top(App& app, MainAlwaysOnTopFn fn) {
  auto side = store_detail::state_of<SettingsSideState>(app);
  std::lock_guard lock(side->hook_mutex);
  side->always_on_top = std::move(fn);
}

void apply_main_always_on_top(App& app, bool on_top) {
  auto side = store_detail::state_of<SettingsSideState>(app);
  MainAlwaysOnTopFn fn;
  {
    std::lock_guard lock(side->hook_mutex);
    // Copied so the call happens outside the lock: the hook may then install another without a
    // deadlock, and a call under way keeps the one it started with.
    fn = side->always_on_top;
  }
  if (fn) fn(app, on_top);
}

}  // namespace qarn
