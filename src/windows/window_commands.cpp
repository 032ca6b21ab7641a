#include "windows/window_commands.hpp"

#include "ocr/lifetime.hpp"
#include "input/global_shortcut.hpp"
#include "windows/flyout.hpp"
#include "platform/window.hpp"
#include "app/flags.hpp"
#include "windows/window_registry.hpp"

namespace qarn::commands {

namespace {

std::shared_ptr<platform::Window> find(App& app, std::string_view label) {
  auto* host = app.platform().windows;
  return host ? host->get_window(label) : nullptr;
}

void show_and_focus(const std::shared_ptr<platform::Window>& w) {
  (void)w->show();
  (void)w->set_focus();
}

}  // namespace

void start_recognition_warmup(App& app) {
  if (auto o = app.state<WarmupOverride>(); o && o->run) {
    o->run(app);
    return;
  }
  spawn_ocr_warmup(app);
}

namespace {

Answer null_or(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return Json(nullptr);
}

}  // namespace

Status open_sniper(App& app) {
  auto w = QARN_TRY(ensure_window(app, "sniper"));
  show_and_focus(w);
  (void)emit_event(app, "snipe-start", nullptr);
  start_recognition_warmup(app);
  return {};
}

Status open_screen_capture_choice(App& app) {
  auto w = QARN_TRY(ensure_window(app, "screen-translate"));
  if (auto main = find(app, "main")) (void)main->hide();
  show_and_focus(w);
  (void)emit_event(app, "screen-capture-choice-start", nullptr);
  start_recognition_warmup(app);
  return {};
}

Status open_history_window(App& app) {
  auto w = QARN_TRY(ensure_window(app, "history"));
  show_and_focus(w);
  return {};
}

Status open_settings_window(App& app) {
  auto w = QARN_TRY(ensure_window(app, "settings"));
  show_and_focus(w);
  return {};
}

void apply_main_always_on_top(App& app, bool on) {
  auto main = find(app, "main");
  if (!main) return;
  auto* host = app.platform().windows;
  if (host->on_main_thread()) {
    (void)main->set_always_on_top(on);
  } else {
    host->post_to_main([main, on] { (void)main->set_always_on_top(on); });
  }
}

Answer start_drag(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  dragging_flag().store(true);
  if (auto s = w->start_dragging(); !s) {
    dragging_flag().store(false);
    return std::unexpected(std::move(s).error());
  }
  return Json(nullptr);
}

Answer get_sticky_state(App& /*app*/) { return Json(sticky_flag().load()); }

Answer toggle_sticky(App& /*app*/) {
  bool now = !sticky_flag().load();
  sticky_flag().store(now);
  return Json(now);
}

Answer clear_shortcuts(App& app) { return clear_shortcuts_command(app); }

Answer enable_shortcuts(App& app) { return enable_shortcuts_command(app); }

Answer update_shortcuts(App& app, std::string summon, std::string snipe, std::string translate_screen) {
  return update_shortcuts_command(app, summon, snipe, translate_screen);
}

Answer show_main_window(App& app) {
  if (!show_on_ready_flag().load()) return Json(nullptr);
  if (auto main = find(app, "main")) show_and_focus(main);
  return Json(nullptr);
}

std::optional<Answer> restart_app(App& app) {
  auto* host = app.platform().windows;
  if (!host) return Answer(fail("restart_app: no desktop to restart"));
  host->restart();
  return std::nullopt;
}

Answer close_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  return null_or(w->destroy());
}

Answer minimize_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  return null_or(w->minimize());
}

Answer hide_window(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  sticky_flag().store(false);
  dragging_flag().store(false);
  return null_or(w->hide());
}

Answer choose_snipe_capture(const CommandCall& call) {
  auto w = QARN_TRY(command_arg_window(call));
  (void)w->hide();
  return null_or(open_sniper(call.app));
}

Answer start_screen_capture_choice(App& app) { return null_or(open_screen_capture_choice(app)); }

Answer start_snipe(App& app) { return null_or(open_sniper(app)); }

Answer open_updater(App& app) {
  for (const char* label : {"main", "settings", "history"})
    if (auto w = find(app, label)) (void)w->hide();
  auto updater = QARN_TRY(ensure_window(app, "updater"));
  show_and_focus(updater);
  (void)emit_event(app, "trigger-update-check", nullptr);
  return Json(nullptr);
}

Answer open_history(App& app) { return null_or(open_history_window(app)); }

Answer open_settings(App& app) { return null_or(open_settings_window(app)); }

Answer get_flyout_content(App& app) { return qarn::get_flyout_content(app); }

Answer hide_flyout(App& app) { return qarn::hide_flyout(app); }

Answer show_flyout(App& app, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                   Json payload) {
  return qarn::show_flyout(app, x, y, width, height, std::move(payload));
}

}  // namespace qarn::commands
