#include "input/global_shortcut.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "input/selection_grab.hpp"
#include "store/settings.hpp"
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

ShortcutEnv env_of(App& app) {
  ShortcutEnv env;
  if (auto placed = app.state<ShortcutEnv>()) env = *placed;
  if (!env.start_grab) {
    env.start_grab = [](App& a) {
      // A thread that cannot be started means this press grabs nothing.
      try {
        std::thread([&a] { selection_grab_thread(a); }).detach();
      } catch (const std::system_error&) {}
    };
  }
  if (!env.spawn_task) {
    env.spawn_task = [](App& a, std::function<void()> task) { a.runtime().spawn_task(std::move(task)); };
  }
  return env;
}

bool fired_press(const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  return state == platform::HotkeyState::Pressed && fired == held;
}

using PressHandler = void (*)(App&, const Shortcut&, const Shortcut&, platform::HotkeyState);

Status register_one(App& app, platform::HotkeyService& service, const Shortcut& s, PressHandler handler) {
  return service.register_hotkey(s.modifiers, s.key, s.id, [&app, s, handler](const platform::HotkeyEvent& ev) {
    handler(app, s, Shortcut{ev.modifiers, ev.id, ev.key}, ev.state);
  });
}

// A shortcut that does not work is never silent, whoever asked for it.
void log_shortcut_failure(const std::string& msg) {
  std::fprintf(stderr, "[shortcuts] %s\n", msg.c_str());
  log_record(LogLevel::Warn, "qarn::global_shortcut", msg);
}

}  // namespace

Status register_shortcuts(App& app, const std::string& summon, const std::string& snipe,
                          const std::string& translate_screen) {
  auto parsed = [](const std::string& text) {
    auto r = parse_shortcut(text);
    if (!r) log_shortcut_failure(fmt::format("shortcuts left as they were: {}", r.error()));
    return r;
  };
  auto a = QARN_TRY(parsed(summon));
  auto b = QARN_TRY(parsed(snipe));
  auto c = QARN_TRY(parsed(translate_screen));
  auto* service = app.platform().hotkeys;
  if (!service) return fail("global shortcut", "no hot-key service on this desktop");
  std::lock_guard lock(registration_lock(app));
  (void)service->unregister_all_hotkeys();
  // A combination another program holds costs only that shortcut: the
  // others are still registered, and the first refusal is the answer.
  Status outcome;
  struct One {
    const char* role;
    const std::string& text;
    const Shortcut& shortcut;
    PressHandler handler;
  };
  for (const One& one : {One{"summon", summon, a, &on_summon_shortcut}, One{"snipe", snipe, b, &on_snipe_shortcut},
                         One{"translate-screen", translate_screen, c, &on_translate_screen_shortcut}}) {
    auto s = register_one(app, *service, one.shortcut, one.handler);
    if (s) continue;
    log_shortcut_failure(fmt::format("the {} shortcut {} is not registered: {}", one.role, one.text, s.error()));
    if (outcome) outcome = std::move(s);
  }
  return outcome;
}

Status reload_shortcuts(App& app) {
  auto texts = stored_shortcut_texts(app);
  return register_shortcuts(app, texts.summon, texts.snipe, texts.translate_screen);
}

void init_shortcuts(App& app) {
  // Its answer, an error included, is dropped.
  app.manage(std::make_shared<ShortcutReload>(ShortcutReload{[](App& a) { (void)reload_shortcuts(a); }}));
  (void)reload_shortcuts(app);
}

void on_summon_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  env_of(app).start_grab(app);
}

void on_snipe_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  env_of(app).spawn_task(app, [&app] { (void)commands::open_sniper(app); });
}

void on_translate_screen_shortcut(App& app, const Shortcut& held, const Shortcut& fired, platform::HotkeyState state) {
  if (!fired_press(held, fired, state)) return;
  env_of(app).spawn_task(app, [&app] { (void)commands::open_screen_capture_choice(app); });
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

Answer update_shortcuts_command(App& app, const std::string& summon, const std::string& snipe,
                                const std::string& translate_screen) {
  QARN_TRY_STATUS(register_shortcuts(app, summon, snipe, translate_screen));
  return Json(nullptr);
}

}  // namespace qarn
