/*
 * Puts the program's icon in the notification area and turns its events into window commands.
 * build_tray fills a description and hands it to the platform with two handlers, which hold the
 * App by reference, so the App must outlive them. A left click toggles the main window; a menu
 * choice arrives as an item id and is matched by its text. Items that open something run as
 * scheduler tasks, while quit saves unsaved edits before it asks for the exit.
 */
#include "windows/tray.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/window_labels.hpp"
#include "platform/scheduler.hpp"
#include "platform/window.hpp"
#include "store/settings.hpp"
#include "store/unsaved_edits.hpp"
#include "windows/window_commands.hpp"

namespace qarn {

namespace {

void spawn(App& app, std::function<void()> task) { app.scheduler().spawn_task(std::move(task)); }

// Said once per start when no host shows the icon: how else to reach the
// program, and how to end it.
void say_how_to_reach(App& app) {
  auto [summon, snipe, screen] = stored_shortcut_texts(app);
  std::string msg = fmt::format(
      "no notification area on this desktop: the tray icon shows once one starts; until then {} shows the main "
      "window, {} snipes and {} translates the screen, and without the tray's Quit the program ends only with "
      "its process (kill {})",
      summon, snipe, screen, ::getpid());
  std::fprintf(stderr, "[tray] %s\n", msg.c_str());
  log_record(LogLevel::Warn, "qarn::tray", msg);
}

}  // namespace

const std::vector<platform::TrayMenuItem>& tray_menu_items() {
  // Each id must equal a string compared in on_tray_menu: an item without a branch there would
  // show in the menu and do nothing.
  static const std::vector<platform::TrayMenuItem> items = {
      {"settings", "Settings"}, {"history", "History"}, {"capture-screen", "Capture Screen"},
      {"snipe", "Snipe"},       {"quit", "Quit"},
  };
  return items;
}

platform::TrayDescription set_tray_tooltip(platform::TrayDescription description) {
  description.tooltip = kTrayTooltip;
  return description;
}

Status build_tray(App& app) {
  auto* tray = app.platform().tray;
  // A platform without a tray is no error: the hint is given and success returned.
  if (!tray) {
    say_how_to_reach(app);
    return {};
  }
  platform::TrayDescription d;
  d.icon_name = kTrayIconName;
  d = set_tray_tooltip(std::move(d));
  d.items = tray_menu_items();
  platform::TrayHandlers handlers;
  handlers.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  handlers.on_icon = [&app](const platform::TrayIconEvent& ev) { on_tray_icon_click(app, ev); };
  QARN_TRY_STATUS(tray->build_tray(d, std::move(handlers)));
  // Asked only after the build; the branch without a tray has returned by now, so one call gives
  // the hint at most once.
  if (tray->tray_host() == platform::TrayHost::None) say_how_to_reach(app);
  return {};
}

void on_tray_icon_click(App& app, const platform::TrayIconEvent& event) {
  using platform::TrayButtonState;
  using platform::TrayIconEventKind;
  using platform::TrayMouseButton;
  // Acting on the release alone keeps the press of the same click from toggling the window a
  // second time.
  if (event.kind != TrayIconEventKind::Click || event.button != TrayMouseButton::Left ||
      event.state != TrayButtonState::Up)
    return;
  auto main = find_window(app, labels::kMain);
  if (!main) return;
  // A visibility that cannot be read counts as hidden, so the click shows the window.
  if (main->is_visible().value_or(false)) {
    (void)main->hide();
    return;
  }
  commands::show_main_where_user_works(app, main);
  (void)emit_event(app, "ghost-shown", Json(nullptr));
}

namespace {

// What a page holds unsaved (a field saved when the typing pauses) is saved
// first, within a bound: a logout or a Quit right after the last key keeps
// it. The answers come through the event loop, so the wait is never on it.
void quit_after_saving_edits(App& app) {
  auto* host = app.platform().windows;
  if (!host) return;
  if (!any_unsaved_edits(app)) return host->request_exit(0);
  // The result of the save is dropped, so a failed save does not hold up the exit.
  auto quit = [&app, host] {
    (void)save_unsaved_edits(app);
    host->request_exit(0);
  };
  // Off the loop thread the wait can happen right here; on it, a thread of its own does the
  // waiting.
  if (!host->on_main_thread()) return quit();
  // When no thread starts, the program exits without saving, so that Quit still works.
  if (!app.scheduler().start_thread("qarn-quit", quit)) host->request_exit(0);
}

}  // namespace

void on_tray_menu(App& app, const std::string& item_id) {
  if (item_id == "quit") {
    quit_after_saving_edits(app);
  } else if (item_id == "settings") {
    spawn(app, [&app] { (void)commands::open_settings_window(app); });
  } else if (item_id == "history") {
    spawn(app, [&app] { (void)commands::open_history_window(app); });
  } else if (item_id == "snipe") {
    spawn(app, [&app] { (void)commands::open_sniper(app); });
  } else if (item_id == "capture-screen") {
    spawn(app, [&app] { (void)commands::open_screen_capture_choice(app); });
  }
}

}  // namespace qarn
