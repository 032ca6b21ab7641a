#pragma once
// The three global shortcuts: registration from the stored texts, the press
// handlers, and the bodies of the shortcut commands.
#include <string>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "input/shortcut.hpp"
#include "platform/hotkeys.hpp"

namespace qarn {

// Parses all three, then replaces the registered set; a shortcut refused
// (held by another program, without Ctrl, Alt or Win, or on the combination
// of another of the three) costs only itself. Answers every refusal, named
// ("Screen Snipe (Ctrl+Alt+S): ..."), joined by "; ". Re-registrations run
// one at a time.
Status register_shortcuts(App& app, const std::string& summon, const std::string& snipe,
                          const std::string& translate_screen);
// The stored texts (their defaults when the store cannot be opened).
Status reload_shortcuts(App& app);
// reload_shortcuts with its outcome dropped: the setup step's call.
void init_shortcuts(App& app);

void on_summon_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state);
void on_snipe_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state);
void on_translate_screen_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state);

// Which shortcuts the last registration could not register, and why, keyed
// as update_shortcuts' arguments: {"summon": null, "snipe": {"shortcut":
// "Ctrl+Alt+S", "error": "..."}, "translateScreen": null}.
Json shortcut_status(App& app);

// Bodies of the commands clear_shortcuts, enable_shortcuts,
// get_shortcut_status, update_shortcuts.
Answer clear_shortcuts_command(App& app);
Answer enable_shortcuts_command(App& app);
Answer get_shortcut_status_command(App& app);
Answer update_shortcuts_command(App& app, const std::string& summon, const std::string& snipe,
                                const std::string& translate_screen);

}  // namespace qarn
