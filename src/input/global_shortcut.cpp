#include "input/global_shortcut.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "core/life_guard.hpp"
#include "core/logging.hpp"
#include "input/selection_grab.hpp"
#include "platform/scheduler.hpp"
#include "store/settings.hpp"
#include "util/utf8.hpp"
#include "windows/window_commands.hpp"
#include "windows/window_events.hpp"

namespace qarn {

namespace {

// An enable racing the window-event restore must not interleave their
// unregister and register steps; each application has its own.
struct RegistrationLock {
  std::mutex mutex;
};

std::mutex& registration_lock(App& app) { return app.state_or_create<RegistrationLock>()->mutex; }

// A thread that cannot be started means this press grabs nothing.
void start_grab(App& app) {
  (void)start_while_alive(app, app_life_guard<struct SelectionGrabTag>(app), "selection-grab",
                          [&app] { selection_grab_thread(app); });
}

bool fired_press(const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  return state == platform::HotkeyState::Pressed && fired == held;
}

using PressHandler = void (*)(App&, const Shortcut&, const Shortcut&, platform::HotkeyState);

// A shortcut that does not work is never silent, whoever asked for it.
void log_shortcut_failure(const std::string& msg) {
  std::fprintf(stderr, "[shortcuts] %s\n", msg.c_str());
  log_record(LogLevel::Warn, "qarn::global_shortcut", msg);
}

// The three shortcuts, in the order they are registered, with the names
// the settings give them.
struct Role {
  const char* log_name;
  const char* label;
  const char* key;  // in update_shortcuts and get_shortcut_status
  PressHandler handler;
};
constexpr Role kRoles[] = {
    {"summon", kShortcutLabels[0], "summon", &on_summon_shortcut},
    {"snipe", kShortcutLabels[1], "snipe", &on_snipe_shortcut},
    {"translate-screen", kShortcutLabels[2], "translateScreen", &on_translate_screen_shortcut},
};

// What the last registration made of each shortcut: the text it was given
// and, when it is not registered, why. A clear or a text that does not parse
// leaves it as it was.
struct ShortcutOutcomes {
  std::mutex mutex;
  struct One {
    std::optional<std::string> text;
    std::optional<std::string> refusal;
  };
  std::array<One, 3> roles;
};

// Two of the three on one combination: the one the user did not just
// change (its text is the stored one) keeps it, else the earlier one; the
// other gives way, naming the holder.
std::array<std::optional<std::size_t>, 3> shared_combinations(App& app, const std::array<std::string, 3>& texts,
                                                              const std::array<Shortcut, 3>& shortcuts) {
  std::array<std::optional<std::size_t>, 3> gives_way;
  std::optional<std::array<std::string, 3>> stored;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (gives_way[i] || gives_way[j] || shortcuts[i].id != shortcuts[j].id) continue;
      if (!stored) {
        auto st = stored_shortcut_texts(app);
        stored = {st.summon, st.snipe, st.translate_screen};
      }
      if (texts[i] != (*stored)[i] && texts[j] == (*stored)[j]) {
        gives_way[i] = j;
      } else {
        gives_way[j] = i;
      }
    }
  }
  return gives_way;
}

// Named, so that a desktop that binds shortcuts itself lists them as the
// settings do.
Status register_one(App& app, platform::HotkeyService& service, const Shortcut& s, const Role& role) {
  PressHandler handler = role.handler;
  return service.register_named_hotkey(
      s.modifiers, s.key, s.id,
      [&app, s, handler](const platform::HotkeyEvent& ev) {
        handler(app, s, Shortcut{ev.modifiers, ev.id, ev.key}, ev.state);
      },
      role.log_name, role.label);
}

}  // namespace

Status register_shortcuts(App& app, const std::string& summon, const std::string& snipe,
                          const std::string& translate_screen) {
  auto parsed = [](const std::string& text) {
    auto r = parse_shortcut(text);
    if (!r) log_shortcut_failure(fmt::format("shortcuts left as they were: {}", r.error().text));
    return r;
  };
  const std::array<std::string, 3> texts = {summon, snipe, translate_screen};
  // Kept for get_shortcut_status and quoted in its refusals: no longer than
  // a stored shortcut may be.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() > kShortcutTextMaxBytes)
      return fail(
          too_long_text(fmt::format("The {} shortcut", kRoles[i].log_name), texts[i].size(), kShortcutTextMaxBytes));
  const std::array<Shortcut, 3> shortcuts = {QARN_TRY(parsed(summon)), QARN_TRY(parsed(snipe)),
                                             QARN_TRY(parsed(translate_screen))};
  auto* service = app.platform().hotkeys;
  if (!service) return fail("global shortcut", "no hot-key service on this desktop");
  std::lock_guard lock(registration_lock(app));
  (void)service->unregister_all_hotkeys();
  // A combination another program holds costs only that shortcut: the
  // others are still registered. Every refusal is answered, named, so that
  // none passes for success; get_shortcut_status tells which registered.
  auto outcomes = app.state_or_create<ShortcutOutcomes>();
  std::lock_guard outcomes_lock(outcomes->mutex);
  const auto gives_way = shared_combinations(app, texts, shortcuts);
  std::string refusals;
  std::vector<std::string> refused;
  for (std::size_t i = 0; i < 3; ++i) {
    const Role& role = kRoles[i];
    Status s = gives_way[i]                                  ? Status(fail(shortcut_taken_text(*gives_way[i])))
               : shortcut_has_command_modifier(shortcuts[i]) ? register_one(app, *service, shortcuts[i], role)
                                                             : Status(fail(kNeedsModifierText));
    auto& kept = outcomes->roles[i];
    kept.text = texts[i];
    kept.refusal.reset();
    if (s) continue;
    log_shortcut_failure(fmt::format("the {} shortcut {} is not registered: {}", role.log_name,
                                     utf8::excerpt(texts[i]), s.error().text));
    kept.refusal = s.error().text;
    if (!refusals.empty()) refusals += "; ";
    refusals += fmt::format("{} ({}): {}", role.label, utf8::excerpt(texts[i]), s.error().text);
    refused.emplace_back(role.key);
  }
  // The page goes on saving a row that is not among the refused.
  if (!refusals.empty()) return fail(FailureKind::ShortcutRefused, std::move(refusals), std::move(refused));
  return {};
}

Json shortcut_status(App& app) {
  auto outcomes = app.state_or_create<ShortcutOutcomes>();
  std::lock_guard lock(outcomes->mutex);
  // Registered keys that reach the program only from some windows (X11
  // grabs on a Wayland desktop) do not work as the user expects either.
  auto* service = app.platform().hotkeys;
  Json out = Json::object();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& one = outcomes->roles[i];
    std::optional<std::string> limit;
    if (service && one.text && !one.refusal)
      if (auto s = parse_shortcut(*one.text)) limit = service->reach_limit_of(s->id);
    const auto& why = one.refusal ? one.refusal : limit;
    out[kRoles[i].key] = why ? Json{{"shortcut", *one.text}, {"error", *why}} : Json(nullptr);
  }
  return out;
}

Status reload_shortcuts(App& app) {
  auto texts = stored_shortcut_texts(app);
  return register_shortcuts(app, texts.summon, texts.snipe, texts.translate_screen);
}

void init_shortcuts(App& app) {
  // Its answer, an error included, is dropped.
  (void)reload_shortcuts(app);
}

void on_summon_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  start_grab(app);
}

void on_snipe_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  app.scheduler().spawn_task([&app] { (void)commands::open_sniper(app); });
}

void on_translate_screen_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  app.scheduler().spawn_task([&app] { (void)commands::open_screen_capture_choice(app); });
}

Answer clear_shortcuts_command(App& app) {
  if (auto* service = app.platform().hotkeys) {
    std::lock_guard lock(registration_lock(app));
    (void)service->unregister_all_hotkeys();
  }
  return Json(nullptr);
}

Answer enable_shortcuts_command(App& app) {
  QARN_TRY_STATUS(reload_shortcuts(app));
  return Json(nullptr);
}

Answer get_shortcut_status_command(App& app) { return shortcut_status(app); }

Answer update_shortcuts_command(App& app, const std::string& summon, const std::string& snipe,
                                const std::string& translate_screen) {
  QARN_TRY_STATUS(register_shortcuts(app, summon, snipe, translate_screen));
  return Json(nullptr);
}

}  // namespace qarn
