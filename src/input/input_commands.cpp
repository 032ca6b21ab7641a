#include "input/input_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "input/global_shortcut.hpp"
#include "store/settings.hpp"
#include "util/utf8.hpp"

namespace qarn {

namespace {

Reply cmd_update_shortcuts(const CommandCall& c) {
  auto summon = QARN_TRY(command_arg_string(c, "summon"));
  auto snipe = QARN_TRY(command_arg_string(c, "snipe"));
  auto screen = QARN_TRY(command_arg_string(c, "translateScreen"));
  return update_shortcuts_command(c.app, summon, snipe, screen);
}

// The shortcut setters, in the order of kShortcutLabels.
constexpr std::array<std::string_view, 3> kShortcutSetters = {"save_summon_shortcut", "save_snipe_shortcut",
                                                              "save_translate_screen_shortcut"};

// Two setters racing must not both take one combination.
struct ShortcutSetterLock {
  std::mutex mutex;
};

// A shortcut setter stores only what can be registered, and never the
// combination of another of the three, which would stop that one working;
// a refusal names the row and leaves the stored text as it was.
Reply cmd_save_shortcut(const CommandCall& c) {
  std::size_t role = 0;
  while (role < kShortcutSetters.size() && kShortcutSetters[role] != c.command) ++role;
  const SettingDescriptor* d = find_setting_by_command(c.command);
  if (role == kShortcutSetters.size() || !d) return Answer(fail(fmt::format("{}: no such setting command", c.command)));
  auto text = QARN_TRY(command_arg_string(c, d->arg));
  if (text.size() > d->max_bytes) return Answer(fail(too_long_text(d->persist_words, text.size(), d->max_bytes)));
  auto refused = [&](std::string_view why) {
    return Answer(fail(fmt::format("{} ({}): {}", kShortcutLabels[role], utf8::excerpt(text), why)));
  };
  auto shortcut = parse_global_shortcut(text);
  if (!shortcut) return refused(shortcut.error().text);
  std::lock_guard lock(c.app.state_or_create<ShortcutSetterLock>()->mutex);
  const auto stored = stored_shortcut_texts(c.app);
  const std::array<std::string, 3> others = {stored.summon, stored.snipe, stored.translate_screen};
  for (std::size_t other = 0; other < others.size(); ++other) {
    if (other == role) continue;
    auto held = parse_shortcut(others[other]);
    if (held && held->id == shortcut->id) return refused(shortcut_taken_text(other));
  }
  return save_setting_value(c.app, *d, Json(std::move(text)));
}

}  // namespace

constinit const CommandRows<kInputCommandCount> kInputCommandRows = {{
    {"clear_shortcuts", RunOn::Worker, &with_app<clear_shortcuts_command>},
    {"enable_shortcuts", RunOn::Worker, &with_app<enable_shortcuts_command>},
    {"get_shortcut_status", RunOn::Worker, &with_app<get_shortcut_status_command>},
    {"update_shortcuts", RunOn::Worker, &cmd_update_shortcuts},
    {"save_summon_shortcut", RunOn::Worker, &cmd_save_shortcut},
    {"save_snipe_shortcut", RunOn::Worker, &cmd_save_shortcut},
    {"save_translate_screen_shortcut", RunOn::Worker, &cmd_save_shortcut},
}};

}  // namespace qarn
